/*
 * Holds a moment as seconds since 1970 in instant_, beside a local offset that is either a number
 * of seconds or a text label counting as 0, and converts both from and to dates, text and loose
 * JSON. Calendar values pass through epoch microseconds; for local time the offset is subtracted
 * on the way in and added on the way out. utc and utcms cut to whole milliseconds while instant_
 * keeps its full precision. The constructor and sanitize_utctime take the same kinds of input, but
 * null means the current time to the former and a failure to the latter.
 */
#include "core/utc_time.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <ostream>
#include <stdexcept>

#include "core/text_helpers.h"

namespace kelvo {
namespace {

constexpr std::string_view kWhiteSpace = " \t\n\r\f\v";

// Indexed by weekday(), so both tables rely on 0 standing for Monday and 6 for Sunday.
constexpr std::string_view kWeekdayNames[7] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                               "Friday", "Saturday", "Sunday"};
constexpr std::string_view kWeekdayShortNames[7] = {"M", "T", "W", "Th", "F", "Sat", "Sun"};

// Joins several lambdas into one visitor; std::visit then picks the call operator that fits the
// type held.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Spelled out for compilers without aggregate deduction (clang 14, used by the fuzz build).
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(kWhiteSpace);
    // Blank text has to leave here, because substr with npos as its start would throw.
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

std::size_t skip_digits(std::string_view text, std::size_t pos) {
    while (pos < text.size() && is_digit(text[pos])) ++pos;
    return pos;
}

// Text holding a whole number: optional sign, digits, surrounding white space.
bool is_int_text(std::string_view text) {
    text = trim(text);
    const std::size_t start = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
    // The text must be longer than its sign, so a lone "+" is no number.
    return text.size() > start && skip_digits(text, start) == text.size();
}

// Exponent of the leading significant digit of a decimal notation ("0.05e3" gives 1), used to
// tell overflow from underflow when a value is out of the double range.
long leading_exponent(std::string_view mantissa, long exponent) {
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t first = mantissa.find_first_of("123456789");
    // A mantissa of zeros has no leading digit; returning at once also avoids adding a negative
    // exponent to the minimum, which would overflow.
    if (first == std::string_view::npos) return std::numeric_limits<long>::min();
    const long position =
        first < point ? static_cast<long>(point - first) - 1 : -static_cast<long>(first - point);
    return position + exponent;
}

// Text holding a real number in decimal or exponent notation (3600.5, -1e3, .5), surrounded
// by optional white space. Values beyond the double range become infinite or zero.
std::optional<double> real_from_text(std::string_view text) {
    text = trim(text);
    const bool negative = !text.empty() && text[0] == '-';
    // std::from_chars accepts no leading plus, so the sign is taken off here and a minus is put
    // back at the return.
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
    std::size_t pos = skip_digits(text, 0);
    std::size_t digits = pos;
    if (pos < text.size() && text[pos] == '.') {
        const std::size_t end = skip_digits(text, pos + 1);
        digits += end - pos - 1;
        pos = end;
    }
    // Digits on both sides of the point are counted together: "5." and ".5" pass, while "." and
    // empty text do not.
    if (digits == 0) return std::nullopt;
    const std::string_view mantissa = text.substr(0, pos);
    long exponent = 0;
    if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
        std::size_t start = pos + 1;
        if (start < text.size() && (text[start] == '+' || text[start] == '-')) ++start;
        const std::size_t end = skip_digits(text, start);
        if (end == start) return std::nullopt;
        // Stops growing the exponent once it reaches a million, far outside the double range, so a
        // long run of digits cannot overflow it. The end of the run is already known from
        // skip_digits.
        for (std::size_t i = start; i < end && exponent < 1000000; ++i) {
            exponent = exponent * 10 + (text[i] - '0');
        }
        if (text[pos + 1] == '-') exponent = -exponent;
        pos = end;
    }
    if (pos != text.size()) return std::nullopt;

    double value = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + pos, value);
    // On this error from_chars leaves value unchanged, so the size decides: 1e400 has leading
    // exponent 400 and becomes infinity, 1e-400 becomes 0.
    if (ec == std::errc::result_out_of_range) {
        value = leading_exponent(mantissa, exponent) > 0 ? std::numeric_limits<double>::infinity()
                                                         : 0.0;
    } else if (ec != std::errc() || end != text.data() + pos) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// Whole milliseconds of a number of seconds, truncated toward zero. They are read from the
// shortest decimal text that gives the number back, so that 1.999 (held as 1.99899999...)
// reads 1999 and not 1998.
double truncated_millis(double seconds) {
    const double magnitude = std::abs(seconds);
    // This also keeps tiny values such as 1e-300, whose fixed notation is far longer than the
    // buffer, away from to_chars.
    if (magnitude < 0.001) return 0.0;
    if (!(magnitude < 1e15)) return std::trunc(seconds * 1000.0);  // no fraction left; or NaN
    char text[64];
    const auto [end, ec] =
        std::to_chars(text, text + sizeof text, seconds, std::chars_format::fixed);
    if (ec != std::errc()) return std::trunc(seconds * 1000.0);
    const char* p = text;
    const bool negative = *p == '-';
    if (negative) ++p;
    // The magnitude is below 1e15 seconds here, so the count stays below 1e18 and fits 64 bits.
    std::int64_t millis = 0;
    while (p < end && *p != '.') millis = millis * 10 + (*p++ - '0');
    if (p < end) ++p;
    // Decimals that are absent count as zero, and those after the third are ignored: 2.5 goes
    // through 2, 25 and 250 to 2500.
    for (int i = 0; i < 3; ++i) millis = millis * 10 + (p < end ? *p++ - '0' : 0);
    return static_cast<double>(negative ? -millis : millis);
}

// The type names that error messages give for loosely typed values.
const char* type_name(const Json& value) {
    switch (value.type()) {
        case Json::value_t::string:
            return "str";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "int";
        case Json::value_t::number_float:
            return "float";
        case Json::value_t::boolean:
            return "bool";
        case Json::value_t::object:
            return "dict";
        case Json::value_t::array:
            return "list";
        case Json::value_t::binary:
            return "bytes";
        default:
            return "NoneType";
    }
}

}  // namespace

std::string localoffset() {
    // A label and not a number, so lcloffset() reads it as 0.
    return "US/Central";
}

UtcTime::UtcTime() : UtcTime(TimeArg{}) {}

UtcTime::UtcTime(const TimeArg& time, const OffsetArg& lcloffset) {
    // A number must be in place before time() runs, since reading local time uses the offset. The
    // lcloffset call comes last and assigns offset_ in every branch, so it replaces an offset that
    // time() copied or zeroed. The this-> is needed because the parameters hide the methods.
    offset_ = 0.0;
    this->time(time);
    this->lcloffset(lcloffset);
}

void UtcTime::setnow() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
    instant_ = static_cast<double>(micros) / 1e6;
}

void UtcTime::setdatetime(const DateTime& newdatetime, bool lcl) {
    const double seconds = static_cast<double>(epoch_microseconds(newdatetime)) / 1e6;
    // With an offset of 3600, local 01:00 is stored as 00:00 UTC; getdatetime adds the same amount
    // back.
    instant_ = lcl ? seconds - lcloffset() : seconds;
}

void UtcTime::setdatetime(const Date& newdatetime, bool lcl) {
    setdatetime(midnight(newdatetime), lcl);
}

void UtcTime::setdate(const Date& newdate, bool lcl) {
    setdatetime(midnight(newdate), lcl);
}

void UtcTime::setstr(std::string_view datetimestr, std::optional<std::string_view> strformat,
                     bool lcl) {
    setdatetime(parse_datetime_detect(datetimestr, strformat), lcl);
}

DateTime UtcTime::getdatetime(bool lcl) const {
    return datetime_from_epoch(lcl ? instant_ + lcloffset() : instant_);
}

StructTime UtcTime::getstructtime(bool lcl) const {
    return structtime(getdatetime(lcl));
}

std::string UtcTime::getstr(std::string_view strformat, bool lcl) const {
    return format_datetime(getdatetime(lcl), strformat);
}

std::string UtcTime::format(std::string_view strformat, bool lcl) const {
    return getstr(strformat, lcl);
}

std::string UtcTime::datestr() const {
    return getstr("%Y/%m/%d");
}

std::string UtcTime::getmysqldatetime(bool lcl) const {
    return getstr("%Y-%m-%d %H:%M:%S", lcl);
}

int UtcTime::weekday() const {
    // The qualification is needed because the method hides the free function of the same name.
    return kelvo::weekday(getdatetime().date());
}

std::string_view UtcTime::weekdayname() const {
    return kWeekdayNames[weekday()];
}

std::string_view UtcTime::weekdayshortname() const {
    return kWeekdayShortNames[weekday()];
}

void UtcTime::round_to_day() {
    setdate(getdatetime().date());
}

void UtcTime::round_to_endofday() {
    round_to_day();
    // 86399 is one second less than a day, so from midnight this reaches 23:59:59.
    deltaseconds(86399);
}

void UtcTime::settime(std::string_view strtime) {
    // The day is kept by writing it in front of the given time and reading the pair back, so the
    // time must complete a readable date-time.
    setstr(datestr() + " " + std::string(strtime));
}

double UtcTime::utc() const {
    // An instant of 1.9996 reads as 1.999 here, though instant_ itself is not changed.
    return truncated_millis(instant_) / 1000.0;
}

void UtcTime::utc(double value) {
    instant_ = value;
}

std::int64_t UtcTime::utcms() const {
    const double millis = truncated_millis(instant_);
    // Written as a negated comparison so that NaN fails too. The limit lies just under 2^63,
    // beyond which the cast below would be undefined.
    if (!(std::abs(millis) < 9.2e18))
        throw std::domain_error("instant out of the millisecond range");
    return static_cast<std::int64_t>(millis);
}

void UtcTime::utcms(double value) {
    instant_ = value / 1000.0;
}

void UtcTime::time(const TimeArg& value) {
    std::visit(Overloaded{
                   [this](const UtcTime* other) {
                       // Both values come through the getters: the instant is cut to milliseconds
                       // and a label arrives as offset 0. sanitize_utctime assigns the whole
                       // object instead and keeps both as they are.
                       const double instant = other->utc();
                       const double offset = other->lcloffset();
                       instant_ = instant;
                       offset_ = offset;
                   },
                   [this](const DateTime& datetime) { setdatetime(datetime); },
                   [this](const Date& date) { setdatetime(date); },
                   [this](const Json& json) {
                       if (json.is_string()) {
                           setstr(json.get_ref<const std::string&>());
                       } else if (json.is_number()) {
                           instant_ = json.get<double>();
                           // A plain number is taken as UTC seconds, so an earlier offset is
                           // dropped; text leaves the offset alone.
                           offset_ = 0.0;
                       } else {
                           // Null, booleans and containers end here and mean the current time;
                           // unreadable text does not, as setstr raises for it.
                           setnow();
                       }
                   },
               },
               value.value());
}

double UtcTime::lcloffset() const {
    const double* seconds = std::get_if<double>(&offset_);
    return seconds ? *seconds : 0.0;
}

void UtcTime::lcloffset(const OffsetArg& value) {
    const Json& json = value.value();
    if (json.is_number()) {
        offset_ = json.get<double>();
    } else if (json.is_string()) {
        const auto& text = json.get_ref<const std::string&>();
        // Tested before real_from_text, which would accept whole numbers as well: the text 3600
        // stays a label and shifts by 0, while 3600.5 shifts by that many seconds.
        if (is_int_text(text)) {
            offset_ = text;  // a whole number given as text stays text: a label
        } else if (const auto real = real_from_text(text)) {
            offset_ = *real;
        } else {
            offset_ = std::string(trim(text));
        }
    } else {
        offset_ = localoffset();
    }
}

void UtcTime::lcltoutc() {
    instant_ += lcloffset();
    offset_ = 0.0;
}

void UtcTime::deltaseconds(double delta_seconds) {
    // Only the step is rounded, so a fraction already in instant_ survives. Steps of 0.5 and 2.5
    // become 0 and 2, and 1.5 becomes 2.
    instant_ += std::nearbyint(delta_seconds);  // the default rounding mode: halves to even
}

Json UtcTime::serialize() const {
    // The number is cut to milliseconds, while the text is formatted from the full instant.
    return Json{{"utc", utc()}, {"dt", getstr()}};
}

void to_json(Json& json, const UtcTime& value) {
    json = value.serialize();
}

std::ostream& operator<<(std::ostream& out, const UtcTime& value) {
    return out << value.str();
}

std::optional<UtcTime> sanitize_utctime(const TimeArg& utctime, const OffsetArg& lcloffsetovrd,
                                        bool raiseonfail) {
    UtcTime result;
    const Json& override = lcloffsetovrd.value();
    // Integers and text count as an override; with other types the offset stays as the constructor
    // or the source object set it.
    const bool overrides = override.is_number_integer() || override.is_string();
    // Set before the time is read, because setdatetime subtracts the offset from local time.
    // Assigning from another UtcTime overwrites it, hence the second call in that branch.
    if (overrides) result.lcloffset(lcloffsetovrd);

    const Json* unreadable = nullptr;
    const bool done = std::visit(Overloaded{
                                     [&](const UtcTime* other) {
                                         result = *other;
                                         if (overrides) result.lcloffset(lcloffsetovrd);
                                         return true;
                                     },
                                     [&](const DateTime& datetime) {
                                         result.setdatetime(datetime);
                                         return true;
                                     },
                                     [&](const Date& date) {
                                         result.setdate(date);
                                         return true;
                                     },
                                     [&](const Json& json) {
                                         if (json.is_number()) {
                                             result.utc(json.get<double>());
                                             return true;
                                         }
                                         if (json.is_string()) {
                                             try {
                                                 result.setstr(json.get_ref<const std::string&>());
                                                 return true;
                                             } catch (const TimeParseError&) {
                                                 // falls through to the failure below
                                             }
                                         }
                                         // Remembered for the error message. This is the one path
                                         // that returns false, so the pointer is set whenever the
                                         // throw below is reached.
                                         unreadable = &json;
                                         return false;
                                     },
                                 },
                                 utctime.value());
    if (done) return result;
    if (!raiseonfail) return std::nullopt;
    throw std::invalid_argument("Unknown Time Format '" + value_text(*unreadable) + "' : type(" +
                                type_name(*unreadable) + ")");
}

std::string Elapse::str() const {
    return "r(day=" + std::to_string(day) + ", hour=" + std::to_string(hour) +
           ", min=" + std::to_string(min) + ", sec=" + std::to_string(sec) +
           ", msec=" + std::to_string(msec) + ")";
}

std::ostream& operator<<(std::ostream& out, const Elapse& value) {
    return out << value.str();
}

Elapse get_elapse(const TimeArg& utctime1, const TimeArg& utctime2) {
    // Both instants are cut to milliseconds before the subtraction, and the absolute value makes
    // the order of the arguments irrelevant.
    const double d = std::abs(UtcTime(utctime1).utc() - UtcTime(utctime2).utc());
    // The negated form catches NaN and infinity as well, which could not be cast to an integer
    // below.
    if (!(d < 1e15)) throw std::domain_error("elapsed time out of range");
    // For 93784.5 the remainder is 4.5 and 1563 minutes are left, which is 26 hours and 3 minutes:
    // the result is 1 day, 2 hours, 3 minutes, 4 seconds and 500 milliseconds.
    const double seconds = std::fmod(d, 60.0);
    const auto minutes = static_cast<std::int64_t>((d - seconds) / 60.0);
    const double whole = std::trunc(seconds);
    const auto hours = minutes / 60;
    return {hours / 24, hours % 24, minutes % 60, static_cast<std::int64_t>(whole),
            static_cast<std::int64_t>(std::nearbyint((seconds - whole) * 1000.0))};
}

std::string datetime_to_str(const DateTime& value) {
    // Values that are no valid date-time go to to_string and not through the format.
    return is_valid_datetime(value) ? format_datetime(value, kDefaultTimeFormat) : to_string(value);
}

}  // namespace kelvo
