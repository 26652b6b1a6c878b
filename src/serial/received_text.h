#pragma once
// How received bytes become text that the exchanges search.
#include <cstddef>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

namespace kelvo {

// Keeps digits, letters, punctuation, space, tab, line feed, carriage return, vertical tab
// and form feed; drops every other byte.
std::string keep_printable(const std::string& bytes);

// A pattern searched anywhere in a reply that grows while it arrives, ignoring case. An
// absent pattern counts as found. Each search looks only at what arrived since the last one,
// together with the bytes just before it in which a match could begin (the pattern's length
// and kMatchReach more), so a long reply costs its length, not its length squared. Once
// found, the pattern stays found: the text only grows.
class ReplyPattern {
  public:
    static constexpr std::size_t kMatchReach = 256;

    explicit ReplyPattern(const std::optional<std::string>& pattern);
    // text: the whole reply so far, the text of the earlier calls followed by what is new.
    bool found_in(std::string_view text);

  private:
    std::optional<std::regex> regex_;
    std::size_t reach_ = 0;
    std::size_t searched_ = 0;
    bool found_ = false;
};

// The same for an exact byte string; an absent one is never found.
class ReplyBytes {
  public:
    explicit ReplyBytes(const std::optional<std::string>& needle) : needle_(needle) {}
    bool found_in(std::string_view bytes);

  private:
    std::optional<std::string> needle_;
    std::size_t searched_ = 0;
    bool found_ = false;
};

enum class Utf8Check { valid, incomplete, invalid };

// Whether bytes are UTF-8: `incomplete` when they end inside a character that more bytes
// could complete. `bad_offset` receives the offset of the first byte that cannot start or
// continue a character (invalid) or of the unfinished character (incomplete).
Utf8Check check_utf8(std::string_view bytes, std::size_t* bad_offset = nullptr);

}  // namespace kelvo
