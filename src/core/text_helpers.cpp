/*
 * Turns loosely typed JSON values into text and booleans. value_text picks the text form by JSON
 * type, uni2str passes that text through a UTF-8 check and filters it when the check fails, and
 * sanitize_bool needs value_text just for its error message.
 */
#include "core/text_helpers.h"

#include <algorithm>
#include <cctype>

#include "core/json_text.h"

namespace kelvo {
namespace {

bool valid_utf8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        int extra = c < 0x80             ? 0
                    : (c & 0xE0) == 0xC0 ? 1
                    : (c & 0xF0) == 0xE0 ? 2
                    : (c & 0xF8) == 0xF0 ? 3
                                         : -1;
        // 0xC0 and 0xC1 could only encode characters below 0x80, which have a one-byte form.
        if (extra < 0 || (extra == 1 && c < 0xC2)) return false;
        for (int k = 1; k <= extra; ++k) {
            if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        }
        i += static_cast<std::size_t>(extra) + 1;
    }
    return true;
}

std::string trim(const std::string& text) {
    // The unsigned char parameter matters: std::isspace is undefined for negative values, which
    // plain char can hold.
    const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
    auto begin = std::find_if_not(text.begin(), text.end(), space);
    // For blank text this lands on the beginning while the forward search stops at the end, so the
    // comparison below gives an empty string.
    auto end = std::find_if_not(text.rbegin(), text.rend(), space).base();
    return begin < end ? std::string(begin, end) : std::string();
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

std::string uni2str(const std::string& text) {
    if (valid_utf8(text)) return text;
    std::string ascii;
    // The bytes of a multi-byte character are all 0x80 or above, so it goes as a whole and leaves
    // no fragments.
    std::copy_if(text.begin(), text.end(), std::back_inserter(ascii),
                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return ascii;
}

std::string uni2str(const Json& value) {
    return uni2str(value_text(value));
}

bool canbestr(const Json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string value_text(const Json& value) {
    switch (value.type()) {
        case Json::value_t::string:
            return value.get<std::string>();
        case Json::value_t::boolean:
            return value.get<bool>() ? "True" : "False";
        case Json::value_t::null:
            return "None";
        case Json::value_t::number_float:
            return json_real_text(value.get<double>());
        case Json::value_t::binary:
            return "<" + std::to_string(value.get_binary().size()) + " bytes>";
        // Integers, objects and arrays come here.
        default:
            return json_text(value, JsonTextStyle{});
    }
}

bool sanitize_bool(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    // Includes unsigned integers; a real such as 1.0 matches no branch and ends in the throw.
    if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
    if (value.is_string()) {
        const std::string text = lower(trim(value.get<std::string>()));
        if (text == "1" || text == "true") return true;
        if (text == "0" || text == "false") return false;
    }
    throw UnknownBool("Unknown bool: " + value_text(value));
}

}  // namespace kelvo
