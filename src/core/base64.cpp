/*
 * Converts bytes to Base64 text and back. Encoding grows the output string once and fills it in
 * place, three bytes to four characters; base64_encode is append_base64 on an empty string.
 * Decoding walks the text one character at a time, looks each up in a reverse table derived from
 * the encoder's alphabet, and carries leftover bits from one character to the next.
 */
#include "core/base64.h"

#include <array>
#include <cstdint>

namespace kelvo {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kNotInAlphabet = 0xFF;

constexpr std::array<std::uint8_t, 256> make_reverse_table() {
    std::array<std::uint8_t, 256> table{};
    for (auto& entry : table) entry = kNotInAlphabet;
    // The values 0 to 63 can't collide with the 0xFF marker that fills the other entries.
    for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
    return table;
}
constexpr auto kReverse = make_reverse_table();

}  // namespace

void append_base64(std::string& out, std::string_view bytes) {
    const auto byte = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]));
    };
    const std::size_t start = out.size();
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters. The write pointer is
    // taken only afterwards, because growing the string can move its storage.
    out.resize(start + (bytes.size() + 2) / 3 * 4);
    char* p = out.data() + start;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        *p++ = kAlphabet[v >> 18];
        *p++ = kAlphabet[(v >> 12) & 0x3F];
        *p++ = kAlphabet[(v >> 6) & 0x3F];
        *p++ = kAlphabet[v & 0x3F];
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        // A short tail is padded with zero bits: the single byte "M" (0x4D) becomes 0x4D0000,
        // indexes 19 and 16, and so "TQ==".
        const std::uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
        *p++ = kAlphabet[v >> 18];
        *p++ = kAlphabet[(v >> 12) & 0x3F];
        *p++ = rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
        *p++ = '=';
    }
}

std::string base64_encode(std::string_view bytes) {
    std::string out;
    append_base64(out, bytes);
    return out;
}

std::string base64_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    int quad_pos = 0;  // data characters of the current group seen so far
    int pads = 0;
    std::uint32_t left = 0;
    std::size_t data_chars = 0;
    for (const char c : text) {
        if (c == '=') {
            // Padding counts only behind two or three data characters; once the group is
            // complete the text ends.
            if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;
            continue;
        }
        const std::uint8_t value = kReverse[static_cast<unsigned char>(c)];
        if (value == kNotInAlphabet) continue;
        // A data character cancels the padding before it, so a stray "=" inside a group doesn't
        // end the text.
        pads = 0;
        ++data_chars;
        // left holds the bits not yet written: 6, then 4, then 2. For "TQ", 19 << 2 | 16 >> 4
        // gives 77, the byte "M".
        switch (quad_pos) {
            case 0:
                left = value;
                quad_pos = 1;
                break;
            case 1:
                out += static_cast<char>((left << 2) | (value >> 4));
                left = value & 0x0F;
                quad_pos = 2;
                break;
            case 2:
                out += static_cast<char>((left << 4) | (value >> 2));
                left = value & 0x03;
                quad_pos = 3;
                break;
            default:
                out += static_cast<char>((left << 6) | value);
                quad_pos = 0;
        }
    }
    // One leftover character carries only six bits, too few for a byte. Two or three without
    // enough "=" fail below.
    if (quad_pos == 1) {
        throw Base64Error("Invalid base64-encoded string: number of data characters (" +
                          std::to_string(data_chars) + ") cannot be 1 more than a multiple of 4");
    }
    if (quad_pos != 0) throw Base64Error("Incorrect padding");
    return out;
}

}  // namespace kelvo
