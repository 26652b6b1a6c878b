/*
 * Checks how a raw reply is cut into binary frames and text lines before any decoding. Most tests
 * run the whole reply through cmdgen and compare the pieces and the unread rest; the last calls
 * findnextcmd once to see how it moves the buffer. The check byte plays no part at this stage.
 */
#include "formats/record_framer.h"

#include <gtest/gtest.h>

#include <vector>

#include "formats/record_builder.h"

namespace kelvo {
namespace {

using namespace std::string_literals;

using testing::make_frame;

struct Cut {
    std::vector<std::string> frames;  // binary frames as bytes, text lines as "text:" + text
    std::string rest;
};

// Copies each piece out of the generator and tags text lines, so a list shows both kind and order.
// The rest is read after the loop, when cutting has stopped.
Cut cut(std::string_view reply) {
    Cut result;
    cmdgen gen(reply);
    for (const Frame& f : gen) {
        result.frames.push_back(f.kind == FrameKind::binary ? std::string(f.bytes)
                                                            : "text:" + f.text);
    }
    result.rest = std::string(gen.rest());
    return result;
}

const std::string kA = make_frame(16, std::string(38, 'a'));
const std::string kB = make_frame(73, std::string(10, '\0'));
const std::string kC = make_frame(32, "ib\nis");  // sync characters and newline inside a body

TEST(RecordFramerTest, ReplyWithEchoFramesAndOk) {
    const Cut c = cut("\n<db100\r\n" + kA + kB + kC + "-ok-\r\n");
    EXPECT_EQ(c.frames, (std::vector<std::string>{kA, kB, kC}));
}

TEST(RecordFramerTest, TextLinesAreCutOutWithTheirPrintableCharacters) {
    // Spaces, tab and the control byte are dropped along with the "is" mark. The later "ix" starts
    // nothing and is skipped.
    const Cut c = cut(kA + "is bat: 4.1V\t\x01ok\r\n" + kB + "ix" + kC);
    EXPECT_EQ(c.frames, (std::vector<std::string>{kA, "text:bat:4.1Vok", kB, kC}));
}

TEST(RecordFramerTest, WhatCannotBeCompletedEndsTheReply) {
    // The header asks for 200 body bytes and a check byte, but only 116 bytes follow. The complete
    // kB behind it is therefore not searched for.
    std::string long_record = "ib\x40\x00\xc8"s + std::string(100, 'x');  // length 200, cut off
    Cut c = cut(kA + long_record + kB);
    EXPECT_EQ(c.frames, (std::vector<std::string>{kA}));
    EXPECT_EQ(c.rest.substr(0, 2), "ib");

    c = cut(kA + "is no newline" + kA);
    EXPECT_EQ(c.frames, (std::vector<std::string>{kA})) << "a line without newline ends the cut";

    const struct {
        std::string reply;
        std::string rest;
    } nothing[] = {{"", ""},       {"-ok-", "-"}, {"i", "i"}, {"ib\x10\x00"s, "ib\x10\x00"s},
                   {"xxib", "ib"}, {"iiii", "i"}};
    // A trailing "i" stays in the rest, as it may be half of a sync pair; so does the last byte of
    // "-ok-".
    for (const auto& n : nothing) {
        c = cut(n.reply);
        EXPECT_TRUE(c.frames.empty()) << n.reply;
        EXPECT_EQ(c.rest, n.rest) << n.reply;
    }
}

TEST(RecordFramerTest, FrameLengthComesFromTheHeaderNotFromTheChecks) {
    // A short length swallows nothing else; a frame with a wrong check byte is still cut
    // (the checks come later).
    std::string bad = kB;
    bad.back() = static_cast<char>(bad.back() ^ 0x55);
    // The borrowed byte is the "i" of kA, so kA has lost its sync pair and is not found.
    const Cut c = cut(bad + "ib\x05\x00\x00"s + kA);
    EXPECT_EQ(c.frames, (std::vector<std::string>{bad, std::string("ib\x05\x00\x00i", 6)}))
        << "an empty-body frame takes the next byte as its check byte";
}

TEST(RecordFramerTest, FindnextcmdShortensTheBuffer) {
    const std::string reply = "<db100" + kA + "-ok-";
    std::string_view buffer = reply;
    const auto first = findnextcmd(buffer);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->bytes, kA);
    EXPECT_EQ(buffer, "-ok-");
    EXPECT_FALSE(findnextcmd(buffer));
}

}  // namespace
}  // namespace kelvo
