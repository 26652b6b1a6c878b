#pragma once
// AWS Signature Version 4 for S3 requests, computed here (OpenSSL HMAC-SHA256) rather than by
// libcurl, whose 7.88 signer omits and mis-signs headers. Every header that goes out is signed.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/http_session.h"

namespace kelvo {

struct SigV4Key {
    std::string access_key;
    std::string secret_key;
    std::string region;
    std::string service = "s3";
};

struct SigV4Input {
    std::string method;
    std::string canonical_uri;  // the path as sent, already percent-encoded
    std::vector<std::pair<std::string, std::string>> query;  // names and values, not encoded
    std::vector<HttpHeader> headers;  // every header sent, host and x-amz-date included
    std::string payload_sha256;       // hex digest of the body
};

struct SigV4Signature {
    std::string canonical_request;
    std::string string_to_sign;
    std::string signed_headers;
    std::string signature;
    std::string authorization;  // the Authorization header's value
};

// amz_date: "YYYYMMDDTHHMMSSZ".
SigV4Signature sigv4_sign(const SigV4Input& input, const SigV4Key& key,
                          const std::string& amz_date);

// The query as signed and as sent: pairs sorted, names and values percent-encoded, a name
// without value written "name=".
std::string sigv4_canonical_query(const std::vector<std::pair<std::string, std::string>>& query);

std::string sha256_hex(std::string_view data);
// The digest of the pieces back to back, without joining them.
std::string sha256_hex(const std::vector<std::string_view>& pieces);
std::string amz_date(std::chrono::system_clock::time_point when);

}  // namespace kelvo
