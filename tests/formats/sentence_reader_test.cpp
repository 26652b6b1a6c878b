/*
 * Checks the reading of text lines that carry "$...*" sentences with a checksum. Each line goes
 * through read_sentence_line, which stores a sound sentence in a FIFO, adds the local date of a
 * position sentence to a list, and tells the caller whether the line was passed over, stored, or
 * ended the data. The Reader struct keeps that state between lines, so a test can feed several and
 * then look at buffer and dates.
 */
#include "formats/sentence_reader.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "formats/checksums.h"

namespace kelvo {
namespace {

// A negative checksum means "compute the right one". Zero cannot play that part, because the tests
// pass 0x00 as a deliberately wrong value.
std::string sentence(const std::string& load, int checksum = -1) {
    char cs[8];
    std::snprintf(cs, sizeof cs, "%02X", checksum < 0 ? CheckSumCalc(load) : checksum);
    return "$" + load + "*" + cs;
}

// The stamp reads hour, minute, second, milliseconds, then month/day/year: "05/03/18" is 3 May
// 2018.
std::string fix(const std::string& stamp) {
    return sentence("T01,FIX1,17," + stamp + ",-33.712345,151.123456,9,1.20,3.50,1,3");
}

// Buffer and dates are passed to each call and grow from line to line; tests that need a fresh
// start make a new Reader.
struct Reader {
    DiskFIFO buffer;
    Json syncdates = Json::array();
    OffsetArg offset = 0;

    SentenceLine line(const std::string& text) {
        return read_sentence_line(text, buffer, syncdates, offset);
    }
    std::vector<std::string> sentences() const {
        std::vector<std::string> out;
        for (const Json& e : buffer.array()) out.push_back(e.at("sentence").get<std::string>());
        return out;
    }
};

TEST(SentenceReaderTest, SoundSentencesAreStoredAsMaps) {
    Reader r;
    const std::string status = sentence("T02,BAT,4.10");
    EXPECT_EQ(r.line(status), SentenceLine::stored);
    // Noise around the sentence is cut away, so the buffer gets the sentence alone.
    EXPECT_EQ(r.line("\r<d100 noise " + sentence("T05,X") + "\r"), SentenceLine::stored);
    EXPECT_EQ(r.sentences(), (std::vector<std::string>{status, sentence("T05,X")}));
    EXPECT_EQ(r.buffer.peek(0), Json::object({{"sentence", status}}));
    EXPECT_EQ(r.syncdates, Json::array()) << "no position sentence, no date";
}

TEST(SentenceReaderTest, LinesPassedOver) {
    Reader r;
    // The rows with a malformed type or load carry a correct checksum where sentence() builds
    // them, so it is the form that rules them out. In the lower-case row, substr(9) skips
    // "$t02,BAT*" and keeps the two computed digits.
    const std::string cases[] = {
        "",
        "-ok-",
        sentence("T02,BAT,4.10", 0x00),               // wrong checksum
        "$T02,BAT,4.10*zz",                           // checksum not hexadecimal
        sentence("T2,BAT"),                           // one digit after T
        sentence("T02BAT"),                           // no comma
        sentence("T02,"),                             // nothing after the comma
        "$T02,BAT,4.10*4",                            // one checksum character
        "T02,BAT*00",                                 // no "$"
        "$t02,BAT*" + sentence("t02,BAT").substr(9),  // lower-case "t"
    };
    for (const auto& line : cases) EXPECT_EQ(r.line(line), SentenceLine::none) << line;
    EXPECT_EQ(r.buffer.N(), 0u);
}

TEST(SentenceReaderTest, SentenceRunsToTheLastChecksumOfTheLine) {
    // The load may hold "*" itself; the sentence ends at the last "*" with two word characters.
    const std::string inner = sentence("T07,A*1B,C");
    Reader r;
    EXPECT_EQ(r.line(inner + "\r\n"), SentenceLine::stored);
    EXPECT_EQ(r.sentences(), std::vector<std::string>{inner});
    const std::string line = "xx" + inner + "  ";
    const auto found = find_sentence(line);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->load, "T07,A*1B,C");
}

TEST(SentenceReaderTest, EndOfDataSentenceIsStoredAndEndsTheDownload) {
    Reader r;
    EXPECT_EQ(r.line(fix("10:00:00:000 05/03/18")), SentenceLine::stored);
    EXPECT_EQ(r.line(sentence("T03,EOF")), SentenceLine::end_of_data);
    EXPECT_EQ(r.sentences().back(), sentence("T03,EOF"));
    EXPECT_EQ(r.line(sentence("T99,eof")), SentenceLine::end_of_data) << "type word in any case";
    // The type word must be exactly EOF; a longer word that starts with it is an ordinary
    // sentence.
    EXPECT_EQ(r.line(sentence("T03,EOFX")), SentenceLine::stored);
    EXPECT_EQ(r.line(sentence("T03,EOF", 0x01)), SentenceLine::none)
        << "a bad end sentence ends nothing";
}

TEST(SentenceReaderTest, PositionDatesWithTheOwnersOffsetOnce) {
    Reader r;
    r.line(fix("23:30:00:000 05/03/18"));
    r.line(fix("23:45:00:500 05/03/18"));
    r.line(fix("01:00:00:000 05/05/18"));
    // The first two stamps fall on the same day and add one date between them.
    EXPECT_EQ(r.syncdates, Json::array({"2018/05/03", "2018/05/05"}));

    Reader ahead;
    ahead.offset = 3600;
    // 23:30 plus 3600 seconds is 00:30 on the next day, so the date moves to 4 May.
    ahead.line(fix("23:30:00:000 05/03/18"));
    EXPECT_EQ(ahead.syncdates, Json::array({"2018/05/04"})) << "local date of the UTC stamp";

    Reader label;
    label.offset = "US/Eastern";
    // A null date list must become an array when the first date arrives. The zone label counts as
    // offset 0, so the day stays 3 May.
    label.syncdates = nullptr;
    label.line(fix("23:30:00:000 05/03/18"));
    EXPECT_EQ(label.syncdates, Json::array({"2018/05/03"}));
}

TEST(SentenceReaderTest, UnreadableStampKeepsTheSentence) {
    Reader r;
    // Month 13 and hour 24 match the position pattern but are no real time. The sentence is kept
    // and just the date is left out.
    EXPECT_EQ(r.line(fix("23:30:00:000 13/03/18")), SentenceLine::stored);
    EXPECT_EQ(r.line(fix("24:00:00:000 02/03/18")), SentenceLine::stored);
    EXPECT_EQ(r.buffer.N(), 2u);
    EXPECT_EQ(r.syncdates, Json::array());
    // Not the position pattern (two-digit fraction): stored, no date.
    EXPECT_EQ(r.line(fix("23:30:00:00 05/03/18")), SentenceLine::stored);
    EXPECT_FALSE(position_stamp(fix("23:30:00:00 05/03/18")));
    // The stamp comes back as text and unparsed, which is why a match here does not yet mean a
    // valid date.
    EXPECT_EQ(position_stamp(fix("23:30:00:000 05/03/18")), "23:30:00:000 05/03/18");
    EXPECT_EQ(r.syncdates, Json::array());
}

}  // namespace
}  // namespace kelvo
