#pragma once
// Small helpers shared by the simulated services: JSON replies, error replies, request
// body decoding.
#include <httplib.h>

#include <optional>
#include <string>

#include "core/json.h"

namespace kelvo::sim {

// A failure that a handler turns into an HTTP reply with this status and message.
struct HttpError : std::runtime_error {
    HttpError(int status, const std::string& message)
        : std::runtime_error(message), status(status) {}
    int status;
};

void reply_json(httplib::Response& res, const Json& value, int status = 200);
void reply_error(httplib::Response& res, int status, const std::string& message);

// The request body with its content encoding undone: "gzip" and "deflate" accept a zlib
// stream, a gzip file or a raw deflate stream (clients send all three under these names).
// Throws HttpError 400 when the body does not decode.
std::string decoded_body(const httplib::Request& req);

// The decoded body parsed as JSON; an empty body gives null. Throws HttpError 400 when it is
// not JSON.
Json json_body(const httplib::Request& req);

// How a compressed body was framed. The stats server's clients send a zlib stream (RFC 1950)
// under "Content-Encoding: gzip"; a gzip file (RFC 1952) or a bare deflate stream under that
// name is a client mistake that the server must see.
enum class BodyForm { none, plain, zlib, gzip, raw_deflate, undecodable };
const char* body_form_name(BodyForm form);
// The form of `data` sent under a compressing Content-Encoding, and its inflated bytes (empty
// for `undecodable`).
BodyForm compressed_form(const std::string& data, std::string& inflated);

// zlib helpers.
std::string inflate_any(const std::string& data);  // throws std::runtime_error
// Exactly one form: a zlib stream, or a gzip file. Throw std::runtime_error otherwise.
std::string inflate_zlib(const std::string& data);
std::string inflate_gzip(const std::string& data);
std::string zlib_compress(const std::string& data);
std::string gzip_compress(const std::string& data);

std::string base64_encode(const std::string& data);
std::optional<std::string> base64_decode(const std::string& text);

std::string lower_text(std::string text);
std::string hex_encode(const std::string& data);

}  // namespace kelvo::sim
