// Reading first-generation replies: identification, chunk replies of sentences, and whether a
// download holds anything to upload.
#include <gtest/gtest.h>

#include <cstdio>

#include "devices/kelvo1/replies.h"
#include "formats/checksums.h"

namespace kelvo::kelvo1 {
namespace {

std::string sentence(const std::string& load) {
    char cs[3];
    std::snprintf(cs, sizeof cs, "%02X", static_cast<unsigned>(CheckSumCalc(load)));
    return "$" + load + "*" + cs;
}

// A position sentence with a valid checksum; its date is written month/day/year with a two-digit
// year.
const std::string kFix = sentence("T01,FIX1,0,15:00:00:200 12/14/26,40.78,-73.96,8,1.47,1.65,1,3");
const std::string kEnd = sentence("T00,EOF");

TEST(Kelvo1Ver, ReadsTheThreeFieldsWithSingleBlanks) {
    const auto ver = parse_ver_reply("<ver\r\nserial:1100231 blver:5 appsha:51\r\n-ok-\r\n");
    ASSERT_TRUE(ver);
    EXPECT_EQ(ver->serial, "1100231");
    EXPECT_EQ(ver->bootloadver, 5);
    EXPECT_EQ(ver->appsha, 51);
    EXPECT_FALSE(ver->inbootloader);
    // The word "bootloader" ahead of the fields sets the flag. The echo starts with "@" here and
    // with "<" above, and the fields are read from both.
    EXPECT_TRUE(
        parse_ver_reply("@ver\r\nbootloader serial:1 blver:6 appsha:0\r\n-ok-")->inbootloader);
    EXPECT_FALSE(parse_ver_reply("serial:1100231  blver:5 appsha:51"));  // two blanks
    EXPECT_FALSE(parse_ver_reply("serial:1100231 blver:5"));
    // 99999999999999 is too large for a 32-bit number; the whole reply is refused instead of
    // giving a wrapped version.
    EXPECT_FALSE(parse_ver_reply("serial:1 blver:99999999999999 appsha:1"));
}

// The expected result lists stored, rejected and end_of_data in that order. The end-of-data
// sentence counts as stored: a fix, the end and another fix give 2, because reading stops at the
// end and the last fix is dropped.
struct ChunkCase {
    const char* name;
    std::string reply;
    ChunkResult expected;
    std::size_t buffered;
};

TEST(Kelvo1Chunk, SentencesUntilTheEndOfData) {
    std::string bad = kFix;
    // Swaps the last checksum digit for a different one, so the sum is certain to be wrong.
    bad.back() = bad.back() == '0' ? '1' : '0';
    const std::vector<ChunkCase> cases = {
        {"two sentences", "<d100\r\n" + kFix + "\r\n" + kFix + "\r\n-ok-\r\n", {2, 0, false}, 2},
        {"end of data is stored and ends the chunk",
         "<d100\r\n" + kFix + "\r\n" + kEnd + "\r\n" + kFix + "\r\n-ok-\r\n",
         {2, 0, true},
         2},
        {"a wrong checksum is counted, not stored",
         "<d100\r\n" + bad + "\r\n" + kFix + "\r\n-ok-\r\n",
         {1, 1, false},
         1},
        {"no sentence at all", "<d100\r\n-ok-\r\n", {0, 0, false}, 0},
        {"noise around a sentence", "<d100\r\nxx" + kEnd + "yy\r\n-ok-", {1, 0, true}, 1},
    };
    for (const ChunkCase& c : cases) {
        DiskFIFO fifo;
        Json dates = Json::array();
        const ChunkResult got = take_sentence_chunk(c.reply, fifo, dates, Json());
        EXPECT_EQ(got.stored, c.expected.stored) << c.name;
        EXPECT_EQ(got.rejected, c.expected.rejected) << c.name;
        EXPECT_EQ(got.end_of_data, c.expected.end_of_data) << c.name;
        EXPECT_EQ(fifo.N(), c.buffered) << c.name;
    }
}

TEST(Kelvo1Chunk, PositionSentencesAddTheirDateOnce) {
    DiskFIFO fifo;
    Json dates = Json::array();
    // Both fixes carry 12/14/26, which is listed once, with the year first and in full. Sentences
    // are found without the echo or "-ok-" around them.
    take_sentence_chunk(kFix + "\n" + kFix + "\n" + kEnd + "\n", fifo, dates, Json());
    EXPECT_EQ(dates, Json::array({"2026/12/14"}));
    EXPECT_EQ(fifo.array().back(), Json({{"sentence", kEnd}}));
}

TEST(Kelvo1Upload, OnlyAnEndOfDataDownloadHasNothingToUpload) {
    DiskFIFO fifo;
    // An empty buffer counts as nothing to upload, the same as one that holds just the end-of-data
    // sentence.
    EXPECT_TRUE(only_end_of_data(fifo));
    fifo.push(Json{{"sentence", kEnd}});
    EXPECT_TRUE(only_end_of_data(fifo));
    DiskFIFO other;
    // A sentence without a position is still data, with or without the end-of-data sentence after
    // it.
    other.push(Json{{"sentence", sentence("T02,ACC,1,2,3")}});
    EXPECT_FALSE(only_end_of_data(other));
    other.push(Json{{"sentence", kEnd}});
    EXPECT_FALSE(only_end_of_data(other));
}

}  // namespace
}  // namespace kelvo::kelvo1
