#pragma once
// The HTTP client of the stats server calls: one call is one HTTP exchange.
#include <optional>
#include <string>

#include "cloud/http_session.h"
#include "core/json.h"

namespace kelvo {

// The reply of one exchange, whatever its status.
struct UrlReply {
    long code = 0;
    std::string content;  // the body bytes
    Json json;            // the body parsed as JSON; null when it does not parse
    std::string msg;      // the body as text
};

struct UrlOpenArgs {
    std::string url;  // appended to the client's base address
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::string method = "GET";
    // Absent (or null), a text, or a map (any other JSON value is written like a map).
    std::optional<Json> data;
    std::optional<std::string> contenttype;
    double timeout = 10.0;          // seconds: connecting and each wait on the reply
    std::string compress = "auto";  // "auto": compressed when that is shorter; else never
};

class UrlLib {
  public:
    explicit UrlLib(std::string baseurl = {}) : baseurl_(std::move(baseurl)) {}

    const std::string& baseurl() const { return baseurl_; }
    void baseurl(std::string value) { baseurl_ = std::move(value); }

    // Raises HttpTransportError when no reply came (no route, refused, time-out).
    UrlReply open(const UrlOpenArgs& args);

  private:
    std::string baseurl_;
    HttpSession session_;
};

// The body and headers that data gives (exposed for the GPS upload and tests): empty body and
// no headers when there is nothing to send.
struct EncodedBody {
    bool present = false;
    std::string body;
    bool json = false;  // the data was written as JSON
    bool gzip = false;  // the body is the zlib stream of the text
};
EncodedBody encode_request_body(const std::optional<Json>& data, const std::string& compress);

}  // namespace kelvo
