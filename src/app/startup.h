#pragma once
// The steps of start-up that prepare the process before the interface exists: where the
// standard streams go, where native libraries are found, the single-instance lock and the
// start-up log lines. Each decision takes the platform as a value, so every platform's
// branch can be checked on any machine.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelvo {

enum class StreamTarget { Console, LogFile, Discard };

// Windows installed build without devmode: "log.txt"; macOS installed build without devmode:
// discarded; otherwise the console.
StreamTarget stream_target(const std::string& sysplatform, bool frozen, bool devmode);
// Points standard output and standard error at the target. "log.txt" (in workdir) is opened
// once, truncated, and shared by both; when it cannot be opened both are discarded.
void redirect_standard_streams(StreamTarget target, const std::filesystem::path& workdir);

// Folders added to the native library search path (the FTDI D2XX library and its kin).
std::vector<std::filesystem::path> native_library_folders(const std::string& sysplatform,
                                                          bool frozen,
                                                          const std::filesystem::path& workdir,
                                                          const std::filesystem::path& executable);
void add_native_library_folders(const std::string& sysplatform,
                                const std::vector<std::filesystem::path>& folders);

// The single-instance decision. "win": the lock file "kelvosync.lock" in the data directory;
// "darwin" and "linux": the default lock file; elsewhere no lock and always the only instance.
// Only a lock held by another holder makes a second instance: a lock file that cannot be used
// (another user's file left in the shared temporary folder) leaves this one running unlocked,
// with the reason in `error`.
struct InstanceLock {
    bool issingleton = true;
    std::optional<std::filesystem::path> lockpath;  // printed as "LOCKPATH:" on Windows
    std::optional<std::string> error;
};
class SingleInstance;
// Takes the lock for the life of the process (holder keeps it).
InstanceLock take_instance_lock(const std::string& sysplatform,
                                const std::filesystem::path& datadir,
                                std::optional<SingleInstance>& holder);

// The window icon and application icon of the platform (toolkit id).
std::string window_icon(const std::string& toolkitplatform);
std::string application_icon(const std::string& toolkitplatform);

struct StartupFacts {
    std::string workdir;
    std::string version;
    bool frozen = false;
    std::string sysplatform;
    std::string toolkitplatform;
    std::optional<std::string> sandboxtemp;  // none when it could not be resolved
    std::string environ_path;                // the executable search path
    std::vector<std::string> libpath;        // the program's library search path
};

// The start-up log lines, in order.
std::vector<std::string> startup_lines(const StartupFacts& facts);

}  // namespace kelvo
