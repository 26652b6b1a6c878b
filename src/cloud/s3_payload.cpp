/*
 * Picks how a buffer is stored: compressed here into encoded, or left in the caller's memory
 * behind unencoded, with matching metadata labels. Each path fills just one of the two, and
 * bytes() relies on that.
 */
#include "cloud/s3_payload.h"

#include "cloud/codec.h"

namespace kelvo {

S3Payload make_s3_payload(std::string_view bytes_buff, const std::string& content_encoding,
                          const std::string& content_type, bool already_encoded) {
    S3Payload payload;
    if (already_encoded && (content_encoding == "zlib" || content_encoding == "gzip")) {
        payload.unencoded = bytes_buff;
        // HTTP calls the zlib format deflate, so that label changes while gzip keeps its name.
        payload.meta.content_encoding = content_encoding == "zlib" ? "deflate" : "gzip";
    } else if (content_encoding == "zlib") {
        payload.encoded = zlib_compress(bytes_buff);
        payload.meta.content_encoding = "deflate";
    } else if (content_encoding == "gzip") {
        payload.encoded = gzip_compress(bytes_buff);
        payload.meta.content_encoding = "gzip";
    } else {
        payload.unencoded = bytes_buff;
    }
    if (content_type == "json")
        payload.meta.content_type = "application/json";
    else if (content_type == "octet-stream")
        payload.meta.content_type = "application/octet-stream";
    return payload;
}

}  // namespace kelvo
