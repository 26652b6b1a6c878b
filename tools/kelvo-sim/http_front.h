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

#include <string>

namespace kelvo::sim {

class HttpFront : public httplib::Server {
  public:
    HttpFront();

  private:
    bool process_and_close_socket(socket_t sock) override;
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
