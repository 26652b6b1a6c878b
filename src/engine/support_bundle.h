#pragma once
// The support bundle: one .tar.gz that a user sends to whoever helps them. It holds
//   kelvosync-support/version.txt   version, platform and the build settings
//   kelvosync-support/logs/...      the log files, newest first
//   kelvosync-support/ports.txt     the serial ports now, and the sensors the log saw
//   kelvosync-support/rows.txt      the last row line of every port the log saw
//   kelvosync-support/uploads.json  the remembered uploads: sensor, stage, key, digest, time
// and no secret: the log holds none, and the rest is made of what has none.
//
// Taking a bundle only reads (the log, the key store, the port listing; no port is opened),
// so it runs while another instance syncs without disturbing it.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/json.h"
#include "serial/port_listing.h"

namespace kelvo {

// Log lines that record a row as it changes: written to the log file only (the terminal has
// its own row lines), read back by the bundle.
//   "ROW <port> | <serial> | <owner> | <progress>% | <status> | data <data>"
//   "ROW- <port>"                         the row went (its sensor was unplugged)
inline constexpr const char* kRowLogPrefix = "ROW ";
inline constexpr const char* kRowGoneLogPrefix = "ROW- ";

struct SupportBundleInput {
    std::filesystem::path log_path;                // the current log file
    std::function<std::vector<PortInfo>()> ports;  // the port listing
    Json uploads = Json::object();                 // UploadLedger::entries()
    std::int64_t now = 0;                          // seconds since 1970, for the members
};

// The row lines read from the log files (oldest file first): the last line of each port,
// in order of the port's first appearance, a port whose row went marked " (gone)".
std::vector<std::string> last_row_lines(
    const std::vector<std::filesystem::path>& logs_newest_first);

// Writes the bundle to out (through a temporary file beside it, so a failure leaves no half
// archive); std::runtime_error when it cannot. Returns the member names.
std::vector<std::string> write_support_bundle(const std::filesystem::path& out,
                                              const SupportBundleInput& input);

}  // namespace kelvo
