#pragma once
// The compressed forms the system sends: the zlib stream (RFC 1950) and the gzip file format
// (RFC 1952), both at zlib's default level, and their inverses.
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvo {

struct CodecError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string zlib_compress(std::string_view data);
std::string gzip_compress(std::string_view data);

// Raise CodecError on a damaged or truncated stream.
std::string zlib_decompress(std::string_view data);
std::string gzip_decompress(std::string_view data);

}  // namespace kelvo
