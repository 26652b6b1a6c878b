/*
 * Writes a Json value as text by recursion: append_value chooses the writer by type, and the
 * object and array writers call it again one level deeper. They share one output string and append
 * to it in order, with the style passed down unchanged. An exception for a value that JSON cannot
 * express therefore leaves the text written so far in the string given to append_json_text, while
 * json_text discards its own.
 */
#include "core/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace kelvo {
namespace {

void append_hex4(std::string& out, unsigned value) {
    static const char digits[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(value >> shift) & 0xF];
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i. An invalid
// sequence yields U+FFFD and consumes one byte.
unsigned decode_utf8(const std::string& s, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned lead = byte(i);
    int extra = 0;
    unsigned cp = 0;
    // The high bits of the lead byte give the number of continuation bytes: 110 means one, 1110
    // two, 11110 three. A stray continuation byte (10) fits none of them and ends in the last
    // branch.
    if (lead < 0x80) {
        ++i;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        extra = 1;
        cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2;
        cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3;
        cp = lead & 0x07;
    } else {
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k <= extra; ++k) {
        // The length test comes first so that nothing past the end is read. Only the lead byte is
        // consumed on failure, so the byte that broke the sequence is examined afresh: after C3 22
        // the quote is still seen and escaped.
        if (i + k >= s.size() || (byte(i + k) & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        // Each continuation byte adds six bits: C3 A9 starts as 0x03 and becomes 0x03 << 6 | 0x29
        // = 0xE9.
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // The smallest code point that needs each length, indexed by extra. It rejects overlong forms:
    // C0 AF decodes to 0x2F, which is below 0x80. Surrogates are rejected too, as they are not
    // characters by themselves.
    static const unsigned minimum[] = {0, 0x80, 0x800, 0x10000};
    if (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += extra + 1;
    return cp;
}

void append_string(std::string& out, const std::string& s, bool ensure_ascii) {
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                default:
                    if (c < 0x20)
                        append_hex4(out, c);
                    else
                        out += static_cast<char>(c);
            }
            continue;
        }
        const std::size_t start = i;
        const unsigned cp = decode_utf8(s, i);
        // A valid sequence is copied byte for byte. An invalid byte becomes the UTF-8 form of
        // U+FFFD in the branch below, so the output stays valid UTF-8 whatever the input.
        if (!ensure_ascii && cp != 0xFFFD) {
            out.append(s, start, i - start);
        } else if (!ensure_ascii) {
            out += "\xEF\xBF\xBD";
        } else if (cp >= 0x10000) {
            const unsigned v = cp - 0x10000;
            append_hex4(out, 0xD800 + (v >> 10));
            append_hex4(out, 0xDC00 + (v & 0x3FF));
        } else {
            append_hex4(out, cp);
        }
    }
    out += '"';
}

void newline(std::string& out, const JsonTextStyle& style, int depth) {
    // An indent of 0 still breaks lines, only without leading spaces.
    if (style.indent < 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(style.indent) * depth, ' ');
}

// Declared ahead because the object and array writers and this function call each other.
void append_value(std::string& out, const Json& value, const JsonTextStyle& style, int depth);

void append_object(std::string& out, const Json& value, const JsonTextStyle& style, int depth) {
    if (value.empty()) {
        out += "{}";
        return;
    }
    // Pointers into value, so sorting neither copies the members nor changes the caller's order.
    // They hold only while value is left unchanged.
    std::vector<std::pair<const std::string*, const Json*>> members;
    members.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it)
        members.emplace_back(&it.key(), &it.value());
    if (style.sort_keys) {
        // Compares bytes, not a language's alphabet: "Z" comes before "a", and non-ASCII keys
        // follow ASCII ones.
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& a, const auto& b) { return *a.first < *b.first; });
    }
    out += '{';
    bool first = true;
    for (const auto& [key, member] : members) {
        if (!first) out += style.item_separator;
        first = false;
        newline(out, style, depth + 1);
        append_string(out, *key, style.ensure_ascii);
        out += style.key_separator;
        append_value(out, *member, style, depth + 1);
    }
    // Uses the depth of the object itself, so the closing brace lines up with the line that opened
    // it.
    newline(out, style, depth);
    out += '}';
}

void append_array(std::string& out, const Json& value, const JsonTextStyle& style, int depth) {
    if (value.empty()) {
        out += "[]";
        return;
    }
    out += '[';
    bool first = true;
    for (const auto& item : value) {
        if (!first) out += style.item_separator;
        first = false;
        newline(out, style, depth + 1);
        append_value(out, item, style, depth + 1);
    }
    newline(out, style, depth);
    out += ']';
}

void append_value(std::string& out, const Json& value, const JsonTextStyle& style, int depth) {
    switch (value.type()) {
        case Json::value_t::null:
            out += "null";
            break;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            break;
        case Json::value_t::number_integer:
            out += std::to_string(value.get<std::int64_t>());
            break;
        // Read as unsigned because values above the signed maximum, such as 18446744073709551615,
        // do not fit std::int64_t.
        case Json::value_t::number_unsigned:
            out += std::to_string(value.get<std::uint64_t>());
            break;
        case Json::value_t::number_float:
            out += json_real_text(value.get<double>());
            break;
        case Json::value_t::string:
            append_string(out, value.get_ref<const std::string&>(), style.ensure_ascii);
            break;
        case Json::value_t::object:
            append_object(out, value, style, depth);
            break;
        case Json::value_t::array:
            append_array(out, value, style, depth);
            break;
        default:
            throw std::invalid_argument("value of type " + std::string(value.type_name()) +
                                        " is not JSON serializable");
    }
}

}  // namespace

std::string json_real_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    // -0.0 compares equal to 0, so only signbit can keep its sign in the text.
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    // Shortest round-trip digits, then laid out by the repr rule: exponent form when the
    // decimal exponent is below -4 or at least 16.
    char buf[64];
    // 1234.5 gives "1.2345e+03", which is split below into the digits 12345 and the exponent 3.
    // to_chars writes no terminating null, so result.ptr marks the end.
    const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, result.ptr);
    const std::size_t epos = sci.find('e');
    std::string mantissa = sci.substr(0, epos);
    const int exponent = std::atoi(sci.c_str() + epos + 1);
    const bool negative = mantissa[0] == '-';
    if (negative) mantissa.erase(0, 1);
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits += c;
    std::string out = negative ? "-" : "";
    if (exponent < -4 || exponent >= 16) {
        out += digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        char ebuf[16];
        // At least two exponent digits: 1e16 becomes "1e+16" and 1.5e-7 becomes "1.5e-07".
        std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        out += ebuf;
    } else if (exponent < 0) {
        // For 0.00123 the exponent is -3, so two zeros go between the point and the digits 123.
        out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    } else {
        // The number of digits before the point. 1234.5 has 4, giving "1234" and "5"; 1500 has
        // only the digits 15, padded to "1500" and then given ".0".
        const std::size_t intlen = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= intlen) {
            out += digits + std::string(intlen - digits.size(), '0') + ".0";
        } else {
            out += digits.substr(0, intlen) + "." + digits.substr(intlen);
        }
    }
    return out;
}

void append_json_text(std::string& out, const Json& value, const JsonTextStyle& style) {
    append_value(out, value, style, 0);
}

std::string json_text(const Json& value, const JsonTextStyle& style) {
    std::string out;
    append_value(out, value, style, 0);
    return out;
}

std::string pretty(const Json& value) {
    // Positional, in the field order of JsonTextStyle: swapping the two separators there would
    // still compile but change this text.
    return json_text(value, JsonTextStyle{true, 4, ",", ":", true});
}

}  // namespace kelvo
