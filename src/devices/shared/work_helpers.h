#pragma once
// Small steps the works of the synchronous generations share.
#include <exception>
#include <string>

#include "cloud/server_request.h"

namespace kelvo {

// The state's work fails with text (the run loop retries it or takes its last-try edge).
[[noreturn]] void fail(const std::string& text);

// Inside a handler: a lost link passes on as it is, a port error becomes a lost link; other
// failures are left to the caller.
void pass_link_loss(const std::exception& e);

// text with the characters that mean something in a regular expression escaped.
std::string regex_escape(const std::string& text);

// The stats server took the request (a code from 200 to 299).
bool is_2xx(const RequestResult& r);

}  // namespace kelvo
