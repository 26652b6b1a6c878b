/*
 * Turns a Json value into file content and back, as CBOR bytes or as hexadecimal of its JSON text.
 * Encoding trusts its input, while decoding treats the content as possibly damaged and answers
 * nullopt. For CBOR, a separate pass walks the raw bytes first, checking lengths, text and
 * nesting, and only content that passes reaches the library's parser. For hexadecimal, the digits
 * are checked here and the nesting is limited by a callback during the parse.
 */
#include "core/store_codec.h"

#include <cstdint>
#include <vector>

namespace kelvo {
namespace {

// Lower-case digits give -1 too, since encode_store writes only upper case.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes each sequence to its code point so that the ranges can be checked. The bytes E2 82 AC
// start with point 0x2, which becomes 0x82 and then 0x20AC.
bool valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        std::uint32_t point = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            // Lead bytes C0 and C1 could only begin overlong forms and are refused here, so the
            // check below needs no case for extra == 1.
            extra = 1;
            point = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            point = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            point = c & 0x07;
        } else {
            return false;
        }
        if (text.size() - i <= extra) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            point = point << 6 | (next & 0x3F);
        }
        // Overlong forms, surrogates and points beyond Unicode.
        if ((extra == 2 && point < 0x800) || (extra == 3 && point < 0x10000) ||
            (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF)
            return false;
        i += extra + 1;
    }
    return true;
}

}  // namespace

bool cbor_item_is_sound(std::string_view data) {
    // Items still to read in each open list, map (two per member) or tag; the whole file is
    // one item. A loop, not recursion: a file of nested lists must not exhaust the stack.
    std::vector<std::uint64_t> pending{1};
    std::size_t pos = 0;
    const auto left = [&] { return static_cast<std::uint64_t>(data.size() - pos); };
    while (!pending.empty()) {
        if (pending.back() == 0) {
            pending.pop_back();
            continue;
        }
        // Counted off before the item is read, because a list, map or tag pushes its own count on
        // top; the parent resumes once that count reaches 0 and is popped.
        --pending.back();
        if (pos >= data.size()) return false;
        const auto head = static_cast<unsigned char>(data[pos++]);
        const int major = head >> 5;
        const int info = head & 0x1F;
        std::uint64_t argument = 0;
        if (info < 24) {
            argument = static_cast<std::uint64_t>(info);
        } else if (info <= 27) {
            // 24 to 27 mean that 1, 2, 4 or 8 big-endian bytes follow.
            const std::size_t size = std::size_t{1} << (info - 24);
            if (left() < size) return false;
            for (std::size_t k = 0; k < size; ++k)
                argument = argument << 8 | static_cast<unsigned char>(data[pos++]);
        } else {
            return false;  // reserved, or an indefinite length (never written)
        }
        switch (major) {
            case 0:
            case 1:
            case 7:
                break;
            case 2:
            case 3:
                // Compared before pos moves, so pos never passes the end and left() cannot wrap
                // around.
                if (argument > left()) return false;
                if (major == 3 && !valid_utf8(data.substr(pos, static_cast<std::size_t>(argument))))
                    return false;
                pos += static_cast<std::size_t>(argument);
                break;
            case 4:
            case 5:
            case 6: {
                // Every member takes a byte at least: a count beyond the bytes left is damage.
                const std::uint64_t items = major == 6 ? 1 : argument;
                // A map of 3 with 5 bytes left fails, as 3 > 5 / 2. The halved bound also keeps
                // items * 2 from overflowing.
                if (items > left() || (major == 5 && items > left() / 2)) return false;
                // The bottom entry stands for the file itself, so 65 entries mean 64 open levels
                // and one more is refused. Tags count as levels.
                if (pending.size() > kMaxStoreDepth) return false;
                pending.push_back(major == 5 ? items * 2 : items);
                break;
            }
        }
    }
    return pos == data.size();
}

std::string encode_store(const Json& value, bool encoded) {
    if (!encoded) {
        const std::vector<std::uint8_t> bytes = Json::to_cbor(value);
        return std::string(bytes.begin(), bytes.end());
    }
    // The text {} becomes 7B7D, two digits for each byte with the high half first.
    static constexpr char kDigits[] = "0123456789ABCDEF";
    const std::string text = value.dump();
    std::string hex;
    hex.reserve(text.size() * 2);
    for (unsigned char c : text) {
        hex.push_back(kDigits[c >> 4]);
        hex.push_back(kDigits[c & 0x0F]);
    }
    return hex;
}

std::optional<Json> decode_store(std::string_view content, bool encoded) {
    Json value;
    try {
        if (!encoded) {
            // Must come before from_cbor, which recurses into nested items.
            if (!cbor_item_is_sound(content)) return std::nullopt;
            value = Json::from_cbor(content, /*strict=*/true, /*allow_exceptions=*/false);
        } else {
            if (content.size() % 2 != 0) return std::nullopt;
            std::string text;
            text.reserve(content.size() / 2);
            for (std::size_t i = 0; i < content.size(); i += 2) {
                const int high = hex_digit(content[i]);
                const int low = hex_digit(content[i + 1]);
                if (high < 0 || low < 0) return std::nullopt;
                text.push_back(static_cast<char>(high << 4 | low));
            }
            // Returning false only discards the value at hand, which could leave a parsed result
            // with parts missing; the flag makes the whole content count as damaged.
            bool too_deep = false;
            const Json::parser_callback_t depth_limit = [&](int depth, Json::parse_event_t, Json&) {
                if (static_cast<std::size_t>(depth) > kMaxStoreDepth) too_deep = true;
                return !too_deep;
            };
            value = Json::parse(text, depth_limit, /*allow_exceptions=*/false);
            if (too_deep) return std::nullopt;
        }
    } catch (const Json::exception&) {
        return std::nullopt;  // what the checks above did not foresee is damage all the same
    }
    // With exceptions off, a failed parse yields a discarded value, as empty hexadecimal content
    // does.
    if (value.is_discarded()) return std::nullopt;
    return value;
}

}  // namespace kelvo
