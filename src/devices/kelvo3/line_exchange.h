#pragma once
// The line exchange of the third generation: a command line out, reply lines in, matched
// against what the command expects.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "devices/kelvo3/link_io.h"

namespace kelvo::kelvo3 {

inline constexpr double kDefaultExchangeTimeout = 2.0;

// How a received line is matched against the expected text.
enum class ReplyMatch {
    // The line (trimmed) is a leading part of the expected text, ignoring case: an exact
    // reply matches, and so do an empty line and a cut-off reply.
    leading_part,
    // The whole expected text, ignoring case. For acknowledgements after which binary data
    // follows, where a stray line taken as the reply would shift the data that comes next.
    whole,
};

bool reply_matches(std::string_view line, std::string_view expect,
                   ReplyMatch rule = ReplyMatch::leading_part);

// Writes bufin, waits until it has left; then, unless no_response, reads lines until one
// matches expect (without expect: the first line) and returns it decoded and trimmed. The
// whole exchange and each line read are bounded by timeout (SerialCommTimeout).
asio::awaitable<std::optional<std::string>> exchange_oneline(
    LinkIo& link, std::string bufin, std::string expect, double timeout, bool no_response,
    ReplyMatch rule = ReplyMatch::leading_part);

// Writes bufin and keeps every line read (as received, line end included) up to and including
// the one that matches the end marker.
asio::awaitable<std::vector<std::string>> exchange_multiline(LinkIo& link, std::string bufin,
                                                             std::string expect, double timeout);

}  // namespace kelvo::kelvo3
