#pragma once
// The stats server's endpoints as typed calls, so that no caller spells a path. Every call
// goes through ServerRequestHandler and returns its result; callers test `code`.
#include <optional>
#include <string>

#include "cloud/server_request.h"
#include "core/json.h"
#include "core/logger.h"

namespace kelvo {

namespace statspath {
inline constexpr const char* checkserver = "/kelvosync/checkserver";
inline constexpr const char* check_status_version = "/kelvosync/check_status_version";
inline constexpr const char* timestamp = "/time/stamp";
inline constexpr const char* devicedic = "/kelvo/devicedic";
inline constexpr const char* kelvo3_devicedic = "/kelvo3/devicedic";
inline constexpr const char* create_gpssessionsfromdates = "/kelvo/create_gpssessionsfromdates";
inline constexpr const char* chunkgroups = "/api/chunkgroups";
inline constexpr const char* uploadcredentials = "/s3/uploadcredentials";
inline constexpr const char* gpsduploadcomplete = "/kelvo/gpsduploadcomplete";
inline constexpr const char* kelvo3_uploadcomplete = "/kelvo3/uploadcomplete";
inline constexpr const char* fw = "/kelvo/fw";
inline constexpr const char* firmware_s3download = "/api/firmware/s3download";
inline constexpr const char* applogin = "/applogin";
inline constexpr const char* devices = "/api/devices";
inline constexpr const char* postdatauser = "/kelvo/postdatauser";
}  // namespace statspath

// The stats server base address: KELVOSYNC_SERVER_URL when set and not empty, otherwise the
// build setting.
std::string statsserver_baseurl();

class StatsServer {
  public:
    // logger: the caller's (for example its state machine's); null uses the request default.
    explicit StatsServer(std::string baseurl = statsserver_baseurl(),
                         const Logger* logger = nullptr)
        : baseurl_(std::move(baseurl)), logger_(logger) {}

    const std::string& baseurl() const { return baseurl_; }

    RequestResult checkserver() const;
    RequestResult check_status_version(const std::string& kelvosync_version) const;
    RequestResult timestamp() const;
    RequestResult devicedic(const std::string& serial) const;
    // `mac32` as the status reports it: the 32-bit address as a whole number (it may exceed
    // 2^31), never its text.
    RequestResult kelvo3_devicedic(const Json& mac32) const;
    RequestResult create_gpssessionsfromdates(const Json& user, const Json& dates) const;
    // `numchunks` for the first and second generation, `meta` for the second and third.
    RequestResult chunkgroups(const Json& user, const std::optional<Json>& numchunks,
                              const std::optional<Json>& meta) const;
    RequestResult uploadcredentials() const;
    RequestResult gpsduploadcomplete(const Json& user, const std::string& s3filename) const;
    RequestResult kelvo3_uploadcomplete(const Json& user, const std::string& s3filename) const;
    // `appsha` as the device dictionary holds the wanted id: a whole number.
    RequestResult fw(const Json& appsha) const;
    // One attempt only.
    RequestResult firmware_partition(const std::string& fwid) const;
    // Basic credentials; the result also goes to qnetcallback as {"loginuser": result}.
    RequestResult applogin(const std::string& username, const std::string& password,
                           const std::string& qnetcallback = {}) const;
    RequestResult devices(const std::string& username, const std::string& password,
                          const Json& product, const Json& stepping) const;

  private:
    RequestResult call(ServerRequestArgs args) const;

    std::string baseurl_;
    const Logger* logger_;
};

}  // namespace kelvo
