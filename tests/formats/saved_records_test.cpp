/*
 * Checks the step from stored elements, mostly Base64 text, to the list of decoded maps. A single
 * mixed list goes through saved_records: ready maps pass unchanged, frames are decoded, and
 * whatever fails is handed to a callback with its index and reason while the run goes on.
 */
#include "formats/saved_records.h"

#include <gtest/gtest.h>

#include "core/base64.h"
#include "formats/json_forms.h"
#include "formats/record_builder.h"

namespace kelvo {
namespace {

using testing::RecordBuilder;

// The newline belongs to the stored form, so decoding has to accept it.
Json element(const std::string& frame) {
    return base64_encode(frame) + "\n";
}

const std::string kPosition = RecordBuilder()
                                  .date(18, 3, 5, 14, 2, 7, 5)
                                  .u8(3)
                                  .u8(0xC3)
                                  .u8(9)
                                  .s32(0)
                                  .s32(-337000000)
                                  .u32(0)
                                  .s32(0)
                                  .s32(0)
                                  .u32(0)
                                  .u16(0)
                                  .u16(17)
                                  .frame(16);

TEST(SavedRecordsTest, DecodesFramesKeepsMapsAndReportsTheRest) {
    std::string bad_lrc = kPosition;
    bad_lrc.back() = static_cast<char>(bad_lrc.back() ^ 0x10);
    // Takes the 38 body bytes behind the five header bytes and adds one. The new frame has a
    // correct check byte, so only its size is wrong.
    const std::string long_position =
        RecordBuilder().bytes(kPosition.substr(5, 38)).u8(0).frame(16);
    // Seven date bytes and 31 zeros give the size record 16 needs, which leaves 30 February as the
    // sole error.
    const std::string bad_date =
        RecordBuilder().date(18, 2, 30, 0, 0, 0, 0).bytes(std::string(31, '\0')).frame(16);
    const std::vector<Json> elements = {
        Json::object({{"sentence", "$T03,EOF*1C"}}),
        element(kPosition),
        element(RecordBuilder().u32(1).frame(70)),
        element(bad_lrc),
        element(long_position),
        "not base64 at all!",
        42,
        element(bad_date),
        element(RecordBuilder().u32(0).s32(-1000).u16(5).frame(73)),
    };
    std::vector<std::string> skipped;
    const Json records = saved_records(
        elements, 3600, DecodeClock::fixed(1717200000.0),
        [&](std::size_t index, const Json& e, SkipReason reason, std::string_view msg) {
            EXPECT_EQ(e, elements[index]);
            const char* kinds[] = {"frame", "nodecoder", "decode"};
            // The reason's numeric value indexes the names, so their order must match SkipReason.
            skipped.push_back(std::to_string(index) + " " + kinds[static_cast<int>(reason)] + ": " +
                              std::string(msg));
        });
    // Nine elements go in: 0, 1 and 8 are kept and the other six are reported.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0], elements[0]);
    EXPECT_EQ(records[1]["stamp"], 1520258527.05 + 3600) << "the owner's offset";
    EXPECT_EQ(records[1]["lat"], -33.7);
    for (const auto key : kUnsavedKeys) EXPECT_FALSE(records[1].contains(std::string(key))) << key;
    EXPECT_TRUE(records[1].contains("fixok"));
    EXPECT_TRUE(records[1].contains("cmdid"));

    ASSERT_EQ(skipped.size(), 6u);
    EXPECT_EQ(skipped[0], "2 nodecoder: record id 70 has no decoder");
    EXPECT_EQ(skipped[1].rfind("3 frame: bad bin string, lrc error 0x", 0), 0u) << skipped[1];
    // A wrong size counts as "decode" but a wrong check byte as "frame": the frame check comes
    // first and does not know the size a record needs.
    EXPECT_EQ(skipped[2], "4 decode: bad bin string, size error: 45 bytes, record 16 needs 44");
    EXPECT_EQ(skipped[3].rfind("5 frame: bad base64 text, ", 0), 0u) << skipped[3];
    EXPECT_EQ(skipped[4], "6 decode: not a record: number");
    EXPECT_EQ(skipped[5].rfind("7 decode: ", 0), 0u) << skipped[5];

    // The zero tenths give a null stamp, which is kept as a key. The odometer value 5 and the
    // frame fields other than cmdid are absent from the text, and -1.0 stays a float.
    EXPECT_EQ(savedfile_json_text(records[2]),
              "{\n    \"cmdid\":73,\n    \"pvtdecistamp\":0,\n    \"speed\":-1.0,\n    "
              "\"stamp\":null\n}");
}

}  // namespace
}  // namespace kelvo
