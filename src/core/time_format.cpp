/*
 * Writes and reads calendar values by walking a format string. Writing appends each field as
 * padded digits; reading consumes the text in step with the format, taking digit counts, range and
 * target member from kInputFields, and checks the date as a whole at the end. Without a given
 * format, the text is first matched against kTimeShapes, which yields a format in a fixed array
 * for the same parser.
 */
#include "core/time_format.h"

#include <array>
#include <cstddef>

namespace kelvo {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Width is a minimum, so a longer number is written whole. Digits are produced lowest first and
// copied out in reverse: 7 with width 2 gives 07.
void append_number(std::string& out, int value, int width) {
    if (value < 0) {
        out += '-';
        value = -value;
    }
    char digits[12];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (int pad = n; pad < width; ++pad) out += '0';
    while (n > 0) out += digits[--n];
}

// Reads min_digits to max_digits digits at pos (greedy). Returns the digit count, 0 on none.
int read_number(std::string_view text, std::size_t& pos, int min_digits, int max_digits,
                int& value) {
    int count = 0;
    value = 0;
    // Greedy reading lets adjacent fields work without a separator: for %H%M the text 123 reads as
    // hour 12, minute 3. No max_digits in the table exceeds 6, so value cannot overflow.
    while (count < max_digits && pos < text.size() && is_digit(text[pos])) {
        value = value * 10 + (text[pos] - '0');
        ++pos;
        ++count;
    }
    // pos has moved even when too few digits were found; the caller must treat 0 as failure and
    // not go on from there.
    return count >= min_digits ? count : 0;
}

// How each directive reads on input.
struct InputField {
    char directive;
    int min_digits;
    int max_digits;
    int low;
    int high;
    // The member that receives the value; %Y and %y share year.
    int DateTime::*member;
};

constexpr std::array<InputField, 8> kInputFields = {{
    {'Y', 4, 4, 0, 9999, &DateTime::year},
    {'y', 2, 2, 0, 99, &DateTime::year},
    {'m', 1, 2, 1, 12, &DateTime::month},
    {'d', 1, 2, 1, 31, &DateTime::day},
    {'H', 1, 2, 0, 23, &DateTime::hour},
    {'M', 1, 2, 0, 59, &DateTime::minute},
    {'S', 1, 2, 0, 59, &DateTime::second},
    {'f', 1, 6, 0, 999999, &DateTime::microsecond},
}};

const InputField* input_field(char directive) {
    for (const InputField& field : kInputFields) {
        if (field.directive == directive) return &field;
    }
    return nullptr;
}

[[noreturn]] void mismatch(std::string_view text, std::string_view strformat) {
    throw TimeParseError("time data '" + std::string(text) + "' does not match format '" +
                         std::string(strformat) + "'");
}

// A recognised shape: 'd' one digit, '+' one or more digits, 'a' a captured separator out of
// "-/", 'b' one out of "-/:", 'w' white space or '_'; other characters stand for themselves.
// Each '?' of the format takes the next captured separator.
struct TimeShape {
    std::string_view shape;
    std::string_view format;
};

constexpr std::array<TimeShape, 5> kTimeShapes = {{
    {"ddddaddadd", "%Y?%m?%d"},
    {"ddaddadddd", "%m?%d?%Y"},  // month first: 03/05/2017 is 5 March 2017
    {"ddddbddbddwdd:dd:dd", "%Y?%m?%d?%H:%M:%S"},
    {"ddddbddbddwdd:dd:dd.+", "%Y?%m?%d?%H:%M:%S.%f"},
    {"ddddbddbddwdd:dd", "%Y?%m?%d?%H:%M"},
}};

// The longest format in the table takes 20 characters. detect_into writes without a bounds check,
// so a longer entry needs this raised first.
constexpr std::size_t kMaxDetectedFormat = 24;

bool shape_char_matches(char shape, char c) {
    switch (shape) {
        case 'd':
            return is_digit(c);
        case 'a':
            return c == '-' || c == '/';
        case 'b':
            return c == '-' || c == '/' || c == ':';
        case 'w':
            return is_space(c) || c == '_';
        default:
            return c == shape;
    }
}

// Matches the shape from the start of the text; the end may be followed by one final
// newline (the end anchor of the usual regular expression engines).
bool match_shape(std::string_view shape, std::string_view text, std::array<char, 3>& captured) {
    std::size_t pos = 0;
    // No shape holds more than three of a, b and w, which is the size of captured; a shape with a
    // fourth would write past it.
    std::size_t ncaptured = 0;
    for (char s : shape) {
        if (s == '+') {
            if (pos >= text.size() || !is_digit(text[pos])) return false;
            while (pos < text.size() && is_digit(text[pos])) ++pos;
            continue;
        }
        if (pos >= text.size() || !shape_char_matches(s, text[pos])) return false;
        if (s == 'a' || s == 'b' || s == 'w') captured[ncaptured++] = text[pos];
        ++pos;
    }
    return pos == text.size() || (pos + 1 == text.size() && text[pos] == '\n');
}

// Writes the detected format into out; returns its length, 0 when no shape matches.
std::size_t detect_into(std::string_view text, std::array<char, kMaxDetectedFormat>& out) {
    std::array<char, 3> captured{};
    for (const TimeShape& shape : kTimeShapes) {
        // A failed shape may leave separators in captured, which does no harm because the next
        // attempt fills it again from index 0.
        if (!match_shape(shape.shape, text, captured)) continue;
        std::size_t n = 0;
        std::size_t next = 0;
        // For 2017-03/05 07:08 the captured characters are '-', '/' and a space, so the result is
        // %Y-%m/%d %H:%M.
        for (char c : shape.format) out[n++] = c == '?' ? captured[next++] : c;
        return n;
    }
    return 0;
}

}  // namespace

void append_datetime(std::string& out, const DateTime& value, std::string_view strformat) {
    for (std::size_t i = 0; i < strformat.size(); ++i) {
        const char c = strformat[i];
        if (c == '%' && i + 1 < strformat.size()) {
            switch (strformat[i + 1]) {
                case 'Y':
                    append_number(out, value.year, 4);
                    break;
                case 'y':
                    append_number(out, value.year % 100, 2);
                    break;
                case 'm':
                    append_number(out, value.month, 2);
                    break;
                case 'd':
                    append_number(out, value.day, 2);
                    break;
                case 'H':
                    append_number(out, value.hour, 2);
                    break;
                case 'M':
                    append_number(out, value.minute, 2);
                    break;
                case 'S':
                    append_number(out, value.second, 2);
                    break;
                case 'f':
                    append_number(out, value.microsecond, 6);
                    break;
                default:
                    // An unknown directive is written as it stands: the '%' here and its letter in
                    // the next round, since continue skips the extra step below. Thus %%Y writes a
                    // '%' and then the year.
                    out += c;
                    continue;
            }
            ++i;
            continue;
        }
        out += c;
    }
}

std::string format_datetime(const DateTime& value, std::string_view strformat) {
    std::string out;
    // %Y writes two characters more than its directive takes and %f four more, so one allocation
    // usually serves.
    out.reserve(strformat.size() + 8);
    append_datetime(out, value, strformat);
    return out;
}

DateTime parse_datetime(std::string_view text, std::string_view strformat) {
    DateTime result;
    std::size_t pos = 0;
    for (std::size_t i = 0; i < strformat.size(); ++i) {
        // For an unknown directive or a final '%' this is null, and the '%' must then appear in
        // the text like any other character.
        const InputField* field = strformat[i] == '%' && i + 1 < strformat.size()
                                      ? input_field(strformat[i + 1])
                                      : nullptr;
        if (field == nullptr) {
            if (pos >= text.size() || text[pos] != strformat[i]) mismatch(text, strformat);
            ++pos;
            continue;
        }
        int value = 0;
        const int digits = read_number(text, pos, field->min_digits, field->max_digits, value);
        // The range applies to the digits as read, so it comes before %y gains its century and %f
        // is scaled.
        if (digits == 0 || value > field->high || value < field->low) mismatch(text, strformat);
        if (field->directive == 'y') value += value < 69 ? 2000 : 1900;
        if (field->directive == 'f') {
            // The fewer digits were read, the more steps are needed: 25 has two, so four
            // multiplications give 250000 microseconds.
            for (int scale = digits; scale < 6; ++scale) value *= 10;  // 5 is 0.5 s
        }
        result.*field->member = value;
        ++i;
    }
    if (pos != text.size()) {
        throw TimeParseError("unconverted data remains: " + std::string(text.substr(pos)));
    }
    try {
        // The ranges above look at one field at a time; this check sees the combination. Its
        // exception is turned into TimeParseError so that callers have one type to catch for bad
        // text.
        check_datetime(result);  // year 0, 30 February
    } catch (const std::invalid_argument& e) {
        throw TimeParseError(e.what());
    }
    return result;
}

std::optional<std::string> detect_time_format(std::string_view text) {
    // Left uninitialised, as just the first n characters are read afterwards.
    std::array<char, kMaxDetectedFormat> format;
    const std::size_t n = detect_into(text, format);
    if (n == 0) return std::nullopt;
    return std::string(format.data(), n);
}

DateTime parse_datetime_detect(std::string_view text, std::optional<std::string_view> strformat) {
    if (strformat) return parse_datetime(text, *strformat);
    std::array<char, kMaxDetectedFormat> format;
    const std::size_t n = detect_into(text, format);
    if (n == 0) throw UnknownTimeFormat("Unknown utctime string format:" + std::string(text));
    // The view points into the local array, which lives until the parser returns.
    return parse_datetime(text, std::string_view(format.data(), n));
}

}  // namespace kelvo
