#pragma once
// The one way to call the stats server: attempts, the success test and an optional message
// to a queue of the bus. Transport failures are reported in the result, never raised.
#include <optional>
#include <stdexcept>
#include <string>

#include "core/json.h"
#include "core/logger.h"

namespace kelvo {

struct RequestResult {
    bool issuccess = false;
    std::optional<long> code;  // empty when the last attempt got no reply
    std::string msg;           // body text, or the text of the last error
    std::string content;       // body bytes
    Json json;                 // parsed body; null when empty or not JSON

    // The map form sent over the bus ("code" null when empty).
    Json tojson() const;
};

struct ServerRequestArgs {
    std::string url;  // the full address
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::string method = "GET";
    std::optional<Json> data;
    std::string qnetcallback;  // queue that receives {qnetkey: result}; empty: none
    std::string qnetkey = "serverrequesthandler";
    int retries = 3;                 // number of attempts
    const Logger* logger = nullptr;  // null: a Logger named "ServerRequestHandler"
};

// Seconds: the limit of each attempt and the pause after a failed one.
inline constexpr double kServerRequestTimeout = 5.0;
inline constexpr double kServerRequestRetryPause = 0.3;

// A status outside 200 to 299 (other than 400 and 401) fails the attempt with this error.
struct ServerResponseError : std::runtime_error {
    explicit ServerResponseError(long code)
        : std::runtime_error("ERR Server Response Code:" + std::to_string(code)) {}
};

RequestResult ServerRequestHandler(const ServerRequestArgs& args);

}  // namespace kelvo
