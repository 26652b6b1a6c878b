#pragma once
// The one redaction of maps that are logged or sent: the state machine dictionary, a device
// record from the server, a sensor's status. A member whose name says it holds a secret
// (passwords, keys, tokens) is left out at every depth, so the rest can be shown and sent.
#include <string_view>

#include "core/json.h"

namespace kelvo {

// True for member names that hold secrets: "password", "secretkey", "accesskey", "token",
// "sessiontoken", "authorization", and any name containing "password" or "secret" (any case).
bool is_secret_member(std::string_view name);

// value without its secret members (arrays and nested objects included).
Json redacted(const Json& value);

}  // namespace kelvo
