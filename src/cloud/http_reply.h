#pragma once
// Reads the reply of one HTTP exchange as the transport hands it over, header line by header
// line and body piece by body piece, within limits: a peer that sends an endless body or
// endless headers is cut off, not followed until memory runs out.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpResponse {
    long status = 0;
    std::vector<HttpHeader> headers;  // of the final response
    std::string body;

    // The value of the first header of that name (any case), if any.
    std::optional<std::string> header(std::string_view name) const;
};

// The largest reply body taken unless a request says otherwise: above the largest firmware
// image or assistance file the program fetches, far below what would strain memory.
inline constexpr std::size_t kDefaultMaxReplyBody = 64 * 1024 * 1024;

struct HttpReplyLimits {
    std::size_t max_body = kDefaultMaxReplyBody;
    // Every header line of the exchange together, interim responses included.
    std::size_t max_header_bytes = 256 * 1024;
};

class HttpReplyReader {
  public:
    explicit HttpReplyReader(HttpReplyLimits limits = {}) : limits_(limits) {}

    // One header line as received, line end included. A status line ("HTTP/...") starts a
    // new response: the headers of an interim one are dropped. False once the reply is
    // beyond its limits; the exchange must then end.
    bool header_line(std::string_view line);
    // The next piece of the body. False once the reply is beyond its limits.
    bool body(std::string_view bytes);

    // Why the reply was refused; none while it keeps its limits.
    const std::optional<std::string>& refusal() const { return refusal_; }
    HttpResponse& response() { return response_; }

  private:
    HttpReplyLimits limits_;
    std::size_t header_bytes_ = 0;
    std::optional<std::string> refusal_;
    HttpResponse response_;
};

}  // namespace kelvo
