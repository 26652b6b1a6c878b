#pragma once
// AWS Signature Version 4 as S3 checks it: the canonical request, the string to sign, the
// signing key, and the chunk signatures of "aws-chunked" bodies.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::sim::sigv4 {

std::string sha256_hex(const std::string& data);
std::string hmac_sha256(const std::string& key, const std::string& data);  // raw bytes
std::string md5_raw(const std::string& data);

// Percent-decoding of a URI component ("+" stays "+").
std::string uri_decode(const std::string& text);
// RFC 3986 encoding: unreserved characters stay, all else %XX (upper case); "/" stays when
// keep_slash.
std::string uri_encode(const std::string& text, bool keep_slash);

// The parsed Authorization header "AWS4-HMAC-SHA256 Credential=AK/DATE/REGION/SERVICE/aws4_request,
// SignedHeaders=a;b, Signature=hex".
struct Authorization {
    std::string access_key;
    std::string date;  // YYYYMMDD
    std::string region;
    std::string service;
    std::vector<std::string> signed_headers;
    std::string signature;
    std::string scope() const { return date + "/" + region + "/" + service + "/aws4_request"; }
};
std::optional<Authorization> parse_authorization(const std::string& header);

// The request as the signature sees it. `header` returns the values of a header (lower-case
// name) in the order sent, or nothing when absent.
struct Request {
    std::string method;
    std::string raw_path;   // as sent, percent-encoded
    std::string raw_query;  // as sent, without "?"
    std::function<std::optional<std::vector<std::string>>(const std::string&)> header;
};

// Throws std::invalid_argument when a signed header is missing.
std::string canonical_request(const Request& request,
                              const std::vector<std::string>& signed_headers,
                              const std::string& payload_hash);
std::string string_to_sign(const std::string& amz_date, const std::string& scope,
                           const std::string& canonical_request);
std::string signing_key(const std::string& secret, const std::string& date,
                        const std::string& region, const std::string& service);
std::string signature(const std::string& key, const std::string& string_to_sign);  // hex

// Signature of one chunk of a STREAMING-AWS4-HMAC-SHA256-PAYLOAD body.
std::string chunk_signature(const std::string& key, const std::string& amz_date,
                            const std::string& scope, const std::string& previous_signature,
                            const std::string& chunk);

// Splits an aws-chunked body into its data. When `key` is given (signed streaming), every
// chunk signature is checked, starting from `seed_signature`. Throws std::runtime_error with
// the S3 error code as text on malformed bodies or wrong chunk signatures.
std::string decode_aws_chunked(const std::string& body, const std::string* key,
                               const std::string& amz_date, const std::string& scope,
                               const std::string& seed_signature);

}  // namespace kelvo::sim::sigv4
