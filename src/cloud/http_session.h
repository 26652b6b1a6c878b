#pragma once
// One HTTP(S) exchange at a time over libcurl, with the headers sent exactly as given (so that
// what is signed is what goes out), a time limit for connecting and for each wait, a deadline
// for the whole exchange and a cap on the reply: a peer that trickles or never stops sending
// cannot hold a row or fill memory.
// A session keeps its connections open between exchanges; it belongs to one thread.
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/http_reply.h"

namespace kelvo {

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<HttpHeader> headers;
    // Sent when present (not owned: it must outlive the exchange). GET and HEAD without a
    // body send none; any other method without one sends an empty body.
    std::optional<std::string_view> body;
    // Seconds: the limit for connecting and for each wait without any byte moving in either
    // direction. Scaled by the wait facility's time scale, down to one second at least.
    double timeout = 10.0;
    // Seconds for the whole exchange, however steadily bytes move; 0: default_deadline().
    // Not scaled by the time scale: it guards against peers, and a sped-up test must not cut
    // a large transfer on a busy machine.
    double deadline = 0.0;
    // The largest reply body taken; a longer one ends the exchange with HttpTransportError.
    std::size_t max_body = kDefaultMaxReplyBody;
    // On a Thread, a stop request ends the exchange with ThreadStop. A clean-up sent after a
    // stop (the abort of a half-made upload) is not stoppable and relies on its time limit.
    bool stoppable = true;
};

// The deadline of a request that sets none: a minute, ten idle limits, and a second for each
// 16 KiB it sends (an upload over a slow line).
double default_deadline(const HttpRequest& request);

// No reply: no route, refused connection, time-out, TLS failure.
struct HttpTransportError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class HttpSession {
  public:
    // Asked between waits; true aborts the exchange with HttpTransportError.
    using AbortCheck = std::function<bool()>;

    HttpSession();
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    // Performs one exchange. On a Thread a stop request ends the wait with ThreadStop, unless
    // the request is not stoppable.
    HttpResponse perform(const HttpRequest& request, const AbortCheck& abort = {});

  private:
    struct Handles;
    std::unique_ptr<Handles> handles_;
};

}  // namespace kelvo
