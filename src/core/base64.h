#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding): the text form of binary records in the
// record buffer and the upload payload, and of Basic credentials.
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvo {

struct Base64Error : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

std::string base64_encode(std::string_view bytes);
void append_base64(std::string& out, std::string_view bytes);

// Lenient reading, as stored texts arrive: characters outside the alphabet (such as the
// newline that ends a buffer element) are skipped, and the text ends at the padding that
// completes its last group. Raises Base64Error when the data characters do not make whole
// bytes ("Incorrect padding").
std::string base64_decode(std::string_view text);

}  // namespace kelvo
