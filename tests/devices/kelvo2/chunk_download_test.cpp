// The end of a chunk reply is found by walking its frames, so "-ok-" inside a record's bytes
// does not cut the reply; frames that fail their check are counted as rejected.
#include <gtest/gtest.h>

#include "devices/kelvo2/chunk_download.h"

namespace kelvo::kelvo2 {
namespace {

// A frame of id 32 (not a position record) with the payload given and a correct XOR check.
std::string frame(const std::string& payload) {
    std::string f = "ib";
    f.push_back(32);
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xFF));
    f += payload;
    char check = 0;
    for (const char c : f) check ^= c;
    f.push_back(check);
    return f;
}

TEST(ChunkDownload, ShapeOfAReply) {
    const std::string echo = "<db100";
    const std::string a = frame("ab-ok-cd");  // the end marker inside binary data
    const std::string b = frame(std::string(30, 'x'));
    const std::string whole = "\r\n<db100\r\n" + a + b + "-ok-\r\n";
    EXPECT_EQ(chunk_reply_shape(whole, echo), ChunkShape::complete);
    // Where a plain search for "-ok-" would stop:
    const std::string cut = whole.substr(0, whole.find("-ok-") + 4);
    EXPECT_EQ(chunk_reply_shape(cut, echo), ChunkShape::incomplete);
    EXPECT_EQ(chunk_reply_shape("<db100\r\n-ok-\r\n", echo), ChunkShape::complete);
    EXPECT_EQ(chunk_reply_shape("<db100\r\n-o", echo), ChunkShape::incomplete);
    EXPECT_EQ(chunk_reply_shape("garbage", echo), ChunkShape::incomplete);
    EXPECT_EQ(chunk_reply_shape("<db100\r\n" + a + "zz-ok-", echo), ChunkShape::broken);
    EXPECT_EQ(chunk_reply_shape("<db100\r\nistext line\n" + a + "-ok-", echo),
              ChunkShape::complete);
}

TEST(ChunkDownload, TallyCountsStoredBytesAndRejectedFrames) {
    RecordFrames fifo;
    Json dates = Json::array();
    DownloadTally tally;
    const std::string a = frame("abc");
    std::string bad = frame("def");
    bad.back() ^= 1;
    EXPECT_EQ(take_chunk("<db100\r\n" + a + bad + a + "-ok-", fifo, dates, tally), 2u);
    EXPECT_EQ(tally.records, 2u);
    EXPECT_EQ(tally.bytes, 2 * a.size());
    EXPECT_EQ(tally.rejected, 1u);
    EXPECT_EQ(fifo.N(), 2u);
    EXPECT_EQ(fifo[1], a);  // held raw
    EXPECT_EQ(take_chunk("<db100\r\n-ok-", fifo, dates, tally), 0u);
}

}  // namespace
}  // namespace kelvo::kelvo2
