#pragma once
// Text forms used on the wire: Base64 (Basic authorization, shared with the record texts) and
// percent-encoding of values put into an address.
#include <string>
#include <string_view>

#include "core/base64.h"

namespace kelvo {

// Percent-encodes every byte except the unreserved characters A-Z a-z 0-9 - _ . ~ (and '/'
// when keep_slash), with upper-case hex digits: the form S3 signs and any server decodes.
std::string url_encode(std::string_view text, bool keep_slash = false);

}  // namespace kelvo
