/*
 * Feeds hand-built download replies to process_sentence and checks the results. Each test's
 * Download passes the same buffer and date list to every chunk() call, so state builds up across
 * successive chunks. Sound frames are expected in the buffer as Base64 lines and new days in the
 * date list, while remarks on text lines, bad frames and unreadable times land in notes. The
 * return value is true when a chunk held at least one record that counts towards continuing the
 * download.
 */
#include "formats/chunk_reply.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/base64.h"
#include "formats/frame_checks.h"
#include "formats/record_builder.h"

namespace kelvo {
namespace {

using namespace std::string_literals;
using testing::RecordBuilder;

// The date takes 7 payload bytes and the zeros 31, so with 5 header bytes and the check byte the
// frame is 44 bytes long.
std::string position(int day, int hour = 12) {
    return RecordBuilder().date(24, 5, day, hour, 0, 0, 0).bytes(std::string(31, '\0')).frame(16);
}
const std::string kImu = RecordBuilder().u8(1).s16(0).s16(0).s16(1000).u32(5).frame(32);
const std::string kUnknownId = RecordBuilder().u32(7).frame(70);

std::string reply(const std::string& records) {
    return "\n<db100\r\n" + records + "-ok-\r\n";
}
// The line feed is part of the stored element; bare Base64 text would not compare equal.
Json element(const std::string& frame) {
    return base64_encode(frame) + "\n";
}

struct Download {
    DiskFIFO buffer;
    Json syncdates = Json::array();
    std::vector<std::string> notes;
    std::vector<std::string> stored;

    bool chunk(const std::string& bytes) {
        return process_sentence(bytes, buffer, syncdates,
                                [this](FrameNote note, const Frame& frame, std::string_view msg) {
                                    if (note == FrameNote::stored) {
                                        stored.push_back(std::string(frame.bytes));
                                        return;
                                    }
                                    // Indexed by the value of FrameNote, so the order has to
                                    // follow that enum. The first entry only fills its slot,
                                    // because stored frames have already returned above.
                                    const char* kinds[] = {"stored", "text", "bad", "time"};
                                    notes.push_back(std::string(kinds[static_cast<int>(note)]) +
                                                    ": " + std::string(msg));
                                });
    }
};

TEST(ChunkReplyTest, RecordsGoIntoTheBufferAsBase64Lines) {
    Download d;
    EXPECT_TRUE(d.chunk(reply(position(1) + kImu + kUnknownId)));
    EXPECT_EQ(d.buffer.array(),
              (std::vector<Json>{element(position(1)), element(kImu), element(kUnknownId)}));
    EXPECT_EQ(d.syncdates, Json::array({"2024/05/01"}));
    EXPECT_TRUE(d.notes.empty());
    EXPECT_EQ(d.stored, (std::vector<std::string>{position(1), kImu, kUnknownId}));

    EXPECT_FALSE(d.chunk(reply(""))) << "a reply without records ends the download";
    EXPECT_FALSE(d.chunk(""));
    EXPECT_EQ(d.buffer.N(), 3u);
}

TEST(ChunkReplyTest, DatesOncePerDayInOrderOfFirstAppearanceAcrossChunks) {
    Download d;
    d.chunk(reply(position(2, 1) + position(2, 23)));
    d.chunk(reply(position(1) + position(2) + position(3)));
    // Day 2 stays first although day 1 is earlier, and its later record adds no second entry. The
    // five frames are buffered all the same.
    EXPECT_EQ(d.syncdates, Json::array({"2024/05/02", "2024/05/01", "2024/05/03"}));
    EXPECT_EQ(d.buffer.N(), 5u);

    Download fresh;
    fresh.syncdates = nullptr;  // no list yet
    // The first date has to turn the null into an array before it can be appended.
    fresh.chunk(reply(position(4)));
    EXPECT_EQ(fresh.syncdates, Json::array({"2024/05/04"}));
}

TEST(ChunkReplyTest, BadFramesAndTextLinesAreNotStored) {
    std::string bad = position(1);
    // Flips one bit of the check byte alone, so id, length and date stay intact and the mismatch
    // is the only reason to refuse the frame.
    bad.back() = static_cast<char>(bad.back() ^ 0x01);
    Download d;
    EXPECT_FALSE(d.chunk(reply(bad))) << "a chunk whose only frame is bad ends the download";
    EXPECT_EQ(d.buffer.N(), 0u);
    ASSERT_EQ(d.notes.size(), 1u);
    EXPECT_EQ(d.notes[0].rfind("bad: bad bin string, lrc error 0x", 0), 0u) << d.notes[0];

    // A text line, even one whose printable text looks like a sound frame, is dropped; the
    // records behind it are still found.
    std::string look_alike = "ibA!!";
    // The XOR of "ibA!!" is 0x4a, the letter J, so the check byte fits and the text stays
    // printable. The two asserts guard that premise if the text is changed.
    look_alike += static_cast<char>(getlrc(look_alike));
    ASSERT_GE(static_cast<unsigned char>(look_alike.back()), 33);
    ASSERT_LE(static_cast<unsigned char>(look_alike.back()), 126);
    d.notes.clear();
    EXPECT_TRUE(d.chunk(reply("is bat 4.1V\r\n" + position(2) + "is" + look_alike + "\n" + kImu)));
    EXPECT_EQ(d.buffer.array(), (std::vector<Json>{element(position(2)), element(kImu)}));
    EXPECT_EQ(d.notes, (std::vector<std::string>{"text: bat4.1V", "text: " + look_alike}));
}

TEST(ChunkReplyTest, IncompleteRecordAtTheEndIsDropped) {
    Download d;
    // The second header announces 0x00c8, that is 200 payload bytes, but only 50 follow.
    EXPECT_TRUE(d.chunk("<db100" + kImu + "ib\x10\x00\xc8"s + std::string(50, '\x01')));
    EXPECT_EQ(d.buffer.array(), (std::vector<Json>{element(kImu)}));
}

TEST(ChunkReplyTest, PositionRecordWithUnreadableTimeIsStoredButDoesNotCount) {
    // 30 February does not exist, yet the check byte is right: the frame is sound and only its
    // time fails.
    const std::string bad_date =
        RecordBuilder().date(24, 2, 30, 0, 0, 0, 0).bytes(std::string(31, '\0')).frame(16);
    Download d;
    EXPECT_FALSE(d.chunk(reply(bad_date)));
    EXPECT_EQ(d.buffer.N(), 1u);
    EXPECT_EQ(d.syncdates, Json::array());
    ASSERT_EQ(d.notes.size(), 1u);
    EXPECT_EQ(d.notes[0].rfind("time: ", 0), 0u);

    // A position id with a frame too short for a time is the same case.
    const std::string short_position = RecordBuilder().u8(1).frame(17);
    EXPECT_FALSE(d.chunk(reply(short_position)));
    EXPECT_EQ(d.buffer.N(), 2u);
}

}  // namespace
}  // namespace kelvo
