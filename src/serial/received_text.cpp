/*
 * Filters received bytes down to plain text, searches a growing reply for a pattern or an exact
 * byte string, and tells complete UTF-8 from cut or malformed input. Both searchers remember how
 * much they have searched and whether they matched, so one object serves one reply, and a later
 * call must pass the earlier bytes with the new ones appended.
 */
#include "serial/received_text.h"

namespace kelvo {

std::string keep_printable(const std::string& bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (const char c : bytes) {
        const auto code = static_cast<unsigned char>(c);
        if ((code >= 0x20 && code <= 0x7E) || (code >= 0x09 && code <= 0x0D)) text.push_back(c);
    }
    return text;
}

ReplyPattern::ReplyPattern(const std::optional<std::string>& pattern) {
    if (pattern) {
        regex_.emplace(*pattern, std::regex::ECMAScript | std::regex::icase);
        // A pattern of 10 characters reaches back 266 bytes: after 1000 searched bytes the next
        // search starts at 734.
        reach_ = pattern->size() + kMatchReach;
    } else {
        found_ = true;
    }
}

bool ReplyPattern::found_in(std::string_view text) {
    // With searched_ still 0 an empty text is searched too, since a pattern such as "a*" matches
    // it. An absent pattern returns here, so regex_ holds a value below.
    if (found_ || (searched_ != 0 && text.size() <= searched_)) return found_;
    const std::size_t from = searched_ > reach_ ? searched_ - reach_ : 0;
    // Bytes before the window still count for anchors and word boundaries.
    const auto flags =
        from > 0 ? std::regex_constants::match_prev_avail : std::regex_constants::match_default;
    found_ = std::regex_search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(),
                               *regex_, flags);
    searched_ = text.size();
    return found_;
}

bool ReplyBytes::found_in(std::string_view bytes) {
    if (found_ || !needle_) return found_;
    // A new match must end in the new bytes, so it starts at most size - 1 before them: a 4-byte
    // needle after 10 searched bytes resumes at 7. For an empty needle the subtraction would wrap
    // around.
    const std::size_t back = needle_->empty() ? 0 : needle_->size() - 1;
    const std::size_t from = searched_ > back ? searched_ - back : 0;
    found_ = bytes.find(*needle_, from) != std::string_view::npos;
    searched_ = bytes.size();
    return found_;
}

Utf8Check check_utf8(std::string_view bytes, std::size_t* bad_offset) {
    const std::size_t size = bytes.size();
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    while (i < size) {
        const unsigned char lead = byte(i);
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;   // no overlong forms
            if (lead == 0xED) high = 0x9F;  // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
        } else {
            // Lands here for 0x80 to 0xC1 and 0xF5 to 0xFF: continuation bytes without a lead,
            // overlong two-byte leads and leads beyond U+10FFFF.
            if (bad_offset) *bad_offset = i;
            return Utf8Check::invalid;
        }
        for (std::size_t k = 1; k < length; ++k) {
            // The end is tested byte by byte, after the ranges of the earlier bytes, so E2 82 is
            // incomplete but E2 28 is invalid although it is also short.
            if (i + k >= size) {
                if (bad_offset) *bad_offset = i;
                return Utf8Check::incomplete;
            }
            const unsigned char next = byte(i + k);
            const unsigned char min = k == 1 ? low : 0x80;
            const unsigned char max = k == 1 ? high : 0xBF;
            if (next < min || next > max) {
                if (bad_offset) *bad_offset = i;
                return Utf8Check::invalid;
            }
        }
        i += length;
    }
    return Utf8Check::valid;
}

}  // namespace kelvo
