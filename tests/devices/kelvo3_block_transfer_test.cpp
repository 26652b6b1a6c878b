/*
 * Checks how an image is cut into frames and how those frames go out one at a time over a scripted
 * link. The two frame builders are judged on their bytes alone. The sending test then passes ota
 * frames to send_frames while a lambda plays the sensor, answering each write with a good, altered
 * or absent acknowledgement.
 */
#include "devices/kelvo3/block_transfer.h"

#include <gtest/gtest.h>

#include "devices/kelvo3/dump_reader.h"
#include "devices/scripted_link.h"
#include "formats/checksums.h"

namespace kelvo::kelvo3 {
namespace {

using testing::run_task;
using testing::ScriptedLink;

TEST(Kelvo3OtaFrames, BlocksOf4096WithIndexSizeFieldAndZeroPaddingOfTheLast) {
    const std::string two_blocks(2 * 4096, 'x');
    auto frames = ota_frames(two_blocks);
    ASSERT_EQ(frames.size(), 2u);
    // The header takes 8 bytes: tag, index, size field. That field holds 5120 although the block
    // carries 4096 bytes, so it can't be derived from the data length.
    EXPECT_EQ(frames[1].bytes.substr(0, 8), std::string("ota\n") + be16(1) + be16(5120));
    EXPECT_EQ(frames[1].data, std::string(4096, 'x'));
    EXPECT_EQ(frames[1].bytes.size(), 8u + 4096u);

    frames = ota_frames(two_blocks + "y");
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[2].offset, 8192u);
    // 8193 bytes leave one for the third block; 4095 zeros fill it up.
    EXPECT_EQ(frames[2].data, "y" + std::string(4095, '\0'));
    EXPECT_EQ(frames[2].bytes.substr(4, 2), be16(2));

    EXPECT_TRUE(ota_frames("").empty());
}

TEST(Kelvo3MgaFrames, ChunksOf5120WithTheirLengthTheLastShorter) {
    const std::string data(5120 + 10, 'm');
    const auto frames = mga_frames(data);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].bytes.substr(0, 6), std::string("mga\n") + be16(5120));
    // Unlike an ota block, the last chunk is not padded: 5130 - 5120 leaves 10, and the header
    // says so.
    EXPECT_EQ(frames[1].bytes, std::string("mga\n") + be16(10) + std::string(10, 'm'));
    EXPECT_EQ(frames[1].offset, 5120u);
}

TEST(Kelvo3SendFrames, EachFrameWaitsForItsCrcAndAMismatchOrSilenceStopsTheTransfer) {
    const auto frames = ota_frames(std::string(3 * 4096, 'a') + "b");
    // The CRC covers the data after the 8-byte header, padding included, and sits in the last two
    // of four bytes.
    auto ack_for = [](const std::string& written) {
        const std::string data = written.substr(8);
        const unsigned crc = crc16(data);
        return std::string(2, '\0') + be16(crc);
    };
    {
        ScriptedLink link;
        link.respond = ack_for;
        const auto outcome = run_task(send_frames(link, frames, 10.0, {}));
        EXPECT_TRUE(outcome.complete);
        EXPECT_EQ(outcome.frames_sent, 4u);
    }
    {
        ScriptedLink link;
        int n = 0;
        link.respond = [&](const std::string& written) {
            std::string ack = ack_for(written);
            // Flips the lowest bit of the second frame's CRC. That frame is written but not
            // counted as sent.
            if (n++ == 1) ack[3] ^= 1;
            return ack;
        };
        const auto outcome = run_task(send_frames(link, frames, 10.0, {}));
        EXPECT_FALSE(outcome.complete);
        EXPECT_EQ(outcome.frames_sent, 1u);
        EXPECT_EQ(link.written.size(), 2u) << "nothing after the mismatch";
        ASSERT_TRUE(outcome.ack_crc && outcome.calc_crc);
        EXPECT_EQ(*outcome.ack_crc, *outcome.calc_crc ^ 1);
    }
    {
        ScriptedLink link;
        int n = 0;
        link.respond = [&](const std::string& written) {
            // The third write gets no answer, so two frames count.
            return n++ == 2 ? std::string() : ack_for(written);
        };
        const auto outcome = run_task(send_frames(link, frames, 10.0, {}));
        EXPECT_FALSE(outcome.complete);
        EXPECT_EQ(outcome.frames_sent, 2u);
        EXPECT_FALSE(outcome.ack_crc) << "silence: no acknowledgement";
    }
}

}  // namespace
}  // namespace kelvo::kelvo3
