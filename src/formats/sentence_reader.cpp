#include "formats/sentence_reader.h"

#include <algorithm>
#include <exception>

#include "formats/checksums.h"

namespace kelvo {
namespace {

constexpr std::string_view kPositionPrefix = "$T01,FIX1,";
constexpr std::string_view kStampFormat = "%H:%M:%S:%f %m/%d/%y";

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
// ASCII only: the process locale (set by the toolkit) must not change what a sentence is.
bool is_word(char c) {
    return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A sequential reader for the position pattern: every run of digits in it is followed by a
// character that is not a digit, so reading greedily never needs to step back.
class PatternReader {
  public:
    explicit PatternReader(std::string_view text) : text_(text) {}

    bool literal(std::string_view s) {
        if (text_.substr(pos_, s.size()) != s) return false;
        pos_ += s.size();
        return true;
    }
    bool digits(std::size_t exactly = 0) {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && is_digit(text_[pos_]) &&
               (exactly == 0 || pos_ - start < exactly))
            ++pos_;
        return exactly == 0 ? pos_ > start : pos_ - start == exactly;
    }
    bool decimal(bool signed_value) {
        if (signed_value) literal("-");
        return digits() && literal(".") && digits();
    }
    bool word_char() {
        if (pos_ >= text_.size() || !is_word(text_[pos_])) return false;
        ++pos_;
        return true;
    }
    std::size_t pos() const { return pos_; }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

bool is_end_of_data(std::string_view load) {
    // "T", two digits, "," and the type word, compared without regard to case.
    std::size_t end = 4;
    while (end < load.size() && is_word(load[end])) ++end;
    const std::string_view type = load.substr(4, end - 4);
    return type.size() == 3 && upper(type[0]) == 'E' && upper(type[1]) == 'O' &&
           upper(type[2]) == 'F';
}

}  // namespace

std::optional<Sentence> find_sentence(std::string_view line) {
    // The first "$T" that has a "*" and two word characters behind it (with at least one
    // character between), on the same line; the sentence runs to the last such "*".
    for (std::size_t start = line.find("$T"); start != std::string_view::npos;
         start = line.find("$T", start + 1)) {
        const std::size_t line_end = std::min(line.find('\n', start), line.size());
        std::optional<std::size_t> star;
        for (std::size_t q = start + 3; q + 3 <= line_end; ++q) {
            if (line[q] == '*' && is_word(line[q + 1]) && is_word(line[q + 2])) star = q;
        }
        if (!star) continue;
        const std::string_view text = line.substr(start, *star + 3 - start);
        // The load is "T", two digits, "," and at least one more character.
        if (*star < start + 6 || !is_digit(text[2]) || !is_digit(text[3]) || text[4] != ',')
            return std::nullopt;
        return Sentence{text, text.substr(1, text.size() - 4), text.substr(text.size() - 2)};
    }
    return std::nullopt;
}

std::optional<std::string_view> position_stamp(std::string_view sentence) {
    PatternReader r(sentence);
    if (!r.literal(kPositionPrefix) || !r.digits() || !r.literal(",")) return std::nullopt;
    const std::size_t stamp_start = r.pos();
    if (!(r.digits(2) && r.literal(":") && r.digits(2) && r.literal(":") && r.digits(2) &&
          r.literal(":") && r.digits(3) && r.literal(" ") && r.digits(2) && r.literal("/") &&
          r.digits(2) && r.literal("/") && r.digits(2))) {
        return std::nullopt;
    }
    const std::size_t stamp_end = r.pos();
    const bool rest = r.literal(",") && r.decimal(true) && r.literal(",") && r.decimal(true) &&
                      r.literal(",") && r.digits() && r.literal(",") && r.decimal(false) &&
                      r.literal(",") && r.decimal(false) && r.literal(",") && r.digits() &&
                      r.literal(",") && r.digits() && r.literal("*") && r.word_char() &&
                      r.word_char();
    if (!rest) return std::nullopt;
    return sentence.substr(stamp_start, stamp_end - stamp_start);
}

SentenceLine read_sentence_line(std::string_view line, DiskFIFO& diskfifo, Json& syncdates,
                                const OffsetArg& lcloffset) {
    const std::optional<Sentence> sentence = find_sentence(line);
    if (!sentence) return SentenceLine::none;
    const int high = hex_value(sentence->checksum[0]);
    const int low = hex_value(sentence->checksum[1]);
    if (high < 0 || low < 0 || CheckSumCalc(sentence->load) != high * 16 + low)
        return SentenceLine::none;

    diskfifo.push(Json::object({{"sentence", std::string(sentence->text)}}));
    const bool end = is_end_of_data(sentence->load);
    if (const auto stamp = position_stamp(sentence->text)) {
        try {
            UtcTime when(0.0, lcloffset);
            when.setstr(*stamp, kStampFormat, false);
            std::string date = when.datestr();
            if (!syncdates.is_array()) syncdates = Json::array();
            const auto& dates = syncdates.get_ref<const Json::array_t&>();
            if (std::find(dates.begin(), dates.end(), date) == dates.end())
                syncdates.push_back(std::move(date));
        } catch (const std::exception&) {
            // An unreadable stamp only means the day is not announced; the sentence is kept.
        }
    }
    return end ? SentenceLine::end_of_data : SentenceLine::stored;
}

}  // namespace kelvo
