#pragma once
// The HTTP server of every simulated service. cpp-httplib 0.11 ignores the body of a GET
// request (the stats server's GET calls carry JSON bodies) and inflates request bodies
// itself (an S3 object uploaded with "Content-Encoding: gzip" must be stored as sent). So
// each request head is rewritten before the library parses it:
//   - a GET with a body becomes a POST marked with the header X-Kelvo-Method: GET;
//   - Content-Encoding is passed on as X-Kelvo-Content-Encoding (handlers decode themselves);
//   - the request target exactly as sent is added as X-Kelvo-Target (for signatures).
// Incoming X-Kelvo-* headers are dropped, so a client cannot forge these marks.
#include <httplib.h>

#include <functional>
#include <string>

namespace kelvo::sim {

// A request whose body stopped short of its Content-Length: the client closed the connection
// or fell silent for longer than the read time-out. No handler sees such a request.
struct IncompleteBody {
    std::string method;
    std::string target;
    std::string content_encoding;
    size_t expected = 0;
    size_t received = 0;
    std::string reason;  // "closed" or "timeout"
};

class HttpFront : public httplib::Server {
  public:
    HttpFront();

    // Called (on the connection's thread) for every request whose body arrived incomplete.
    void on_incomplete_body(std::function<void(const IncompleteBody&)> callback) {
        incomplete_body_ = std::move(callback);
    }

    // Closes the connection of the request being handled on this thread at once: the client
    // gets no answer (a dropped connection). The handler's response is never sent.
    static void drop_connection();

  private:
    bool process_and_close_socket(socket_t sock) override;

    std::function<void(const IncompleteBody&)> incomplete_body_;
};

// The method the client sent (GET for a GET that carried a body).
std::string original_method(const httplib::Request& req);
// The request target (path and query) exactly as the client sent it.
std::string raw_target(const httplib::Request& req);
// The query part of the raw target, without "?" (empty when none).
std::string raw_query(const httplib::Request& req);
// A request header as the client sent it, including the renamed ones (case-insensitive name).
bool has_client_header(const httplib::Request& req, const std::string& name);
std::string client_header(const httplib::Request& req, const std::string& name);
// The header names the client sent, in lower case (renamed ones under their original name).
std::vector<std::string> client_header_names(const httplib::Request& req);

// Rewrites one request head (request line and header lines, ending with the empty line).
// Returns false when the head is not a well-formed HTTP/1.x request head.
bool rewrite_request_head(const std::string& head, std::string& rewritten);

}  // namespace kelvo::sim
