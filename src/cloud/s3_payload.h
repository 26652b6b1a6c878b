#pragma once
// How a buffer is stored as an S3 object: its encoding and content type.
#include <optional>
#include <string>
#include <string_view>

#include "cloud/s3_client.h"

namespace kelvo {

// The bytes to store and the object's metadata. Without an encoding the bytes are the
// caller's buffer itself (no copy), which must outlive the payload.
struct S3Payload {
    std::string encoded;
    std::optional<std::string_view> unencoded;
    S3ObjectMeta meta;

    std::string_view bytes() const { return unencoded ? *unencoded : std::string_view(encoded); }
};

// content_encoding: "zlib" -> zlib stream, "deflate"; "gzip" -> gzip file, "gzip"; anything
// else -> the bytes unchanged, no encoding. content_type: "json" -> "application/json",
// "octet-stream" -> "application/octet-stream", anything else -> none.
// already_encoded: bytes_buff is in that form already; only the labels are set.
S3Payload make_s3_payload(std::string_view bytes_buff, const std::string& content_encoding,
                          const std::string& content_type, bool already_encoded = false);

}  // namespace kelvo
