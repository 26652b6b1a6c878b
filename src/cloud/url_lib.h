#pragma once
// The HTTP client of the stats server calls: one call is one HTTP exchange.
#include <optional>
#include <stdexcept>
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

// Basic credentials were to go out in the clear to another machine: nothing was sent.
struct InsecureCredentials : std::runtime_error {
    InsecureCredentials()
        : std::runtime_error("credentials go only over HTTPS or to this machine: not sent") {}
};

// Whether Basic credentials may go to url: over HTTPS, or plain HTTP to the loopback host (a
// test or factory server on this machine). Anywhere else they would cross the network readable.
bool basic_credentials_may_go_to(const std::string& url);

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

    // Raises HttpTransportError when no reply came (no route, refused, time-out), and
    // InsecureCredentials, without sending, for credentials that may not go to the address.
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
