#pragma once
// How received bytes become text that the exchanges search.
#include <cstddef>
#include <optional>
#include <regex>
#include <string>

namespace kelvo {

// Keeps digits, letters, punctuation, space, tab, line feed, carriage return, vertical tab
// and form feed; drops every other byte.
std::string keep_printable(const std::string& bytes);

// A pattern searched anywhere in a text, ignoring case. An absent pattern counts as found.
class ReplyPattern {
  public:
    explicit ReplyPattern(const std::optional<std::string>& pattern);
    bool found_in(const std::string& text) const;

  private:
    std::optional<std::regex> regex_;
};

enum class Utf8Check { valid, incomplete, invalid };

// Whether bytes are UTF-8: `incomplete` when they end inside a character that more bytes
// could complete. `bad_offset` receives the offset of the first byte that cannot start or
// continue a character (invalid) or of the unfinished character (incomplete).
Utf8Check check_utf8(const std::string& bytes, std::size_t* bad_offset = nullptr);

}  // namespace kelvo
