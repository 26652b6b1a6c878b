/*
 * Tests the checks a frame passes before it is decoded: size, sync characters and check byte, then
 * the lookup of its decoder by record id. The same frame is given as raw bytes, as Base64 and as a
 * JSON buffer element, since the functions accept each form. Faults are expected as FrameError,
 * whose text check_error() turns into a plain string for comparison. The helpers for bit fields
 * and hex text are covered at the end.
 */
#include "formats/frame_checks.h"

#include <gtest/gtest.h>

#include "core/base64.h"
#include "formats/record_builder.h"
#include "formats/record_decoders.h"

namespace kelvo {
namespace {

using namespace std::string_literals;

using testing::make_frame;

// The 16-byte record 73 frame: "i", "b", 73, length 10, ten payload bytes, check byte.
const std::string kRecord73 =
    make_frame(73, std::string("\x00\x00\x00\x0a\x00\x00\x03\xe8\x00\x07", 10));

// An empty result means the frame passed. Only FrameError is caught, so another exception type
// still fails the test.
std::string check_error(const FramePayload& payload) {
    try {
        cmdstructcheck_decoder(payload);
    } catch (const FrameError& e) {
        return e.what();
    }
    return "";
}

TEST(FrameChecksTest, SoundFrameInBytesAndBase64Passes) {
    ASSERT_EQ(kRecord73.size(), 16u);
    EXPECT_EQ(check_error(kRecord73), "");
    EXPECT_EQ(check_error(Base64Frame{base64_encode(kRecord73)}), "");
    EXPECT_EQ(check_error(Json(base64_encode(kRecord73) + "\n")), "") << "buffer element form";
    EXPECT_EQ(cmdid_decoder(kRecord73), 73);
    EXPECT_EQ(cmdid_decoder(Json(base64_encode(kRecord73) + "\n")), 73);
    EXPECT_EQ(getlrc(kRecord73), 0) << "a frame with its check byte XORs to 0";
    // ... and reaches its decoder.
    const RecordDecoder decoder = get_decoder(cmdid_decoder(kRecord73));
    ASSERT_EQ(decoder, pvt_pvstamp0speed0dist1);
    const Json record = decoder(kRecord73, 0, DecodeClock::fixed(1717200000.0));
    // The payload read by hand, high byte first: 0x0000000a is 10 deciseconds, 0x000003e8 is 1000
    // and gives speed 1.0, 0x0007 is the odo. The stamp is the start of 2024 plus 1.0 s, although
    // the fixed clock stands at 1 June 2024.
    EXPECT_EQ(record["length"], 10);
    EXPECT_EQ(record["pvtdecistamp"], 10);
    EXPECT_EQ(record["speed"], 1.0);
    EXPECT_EQ(record["odo"], 7);
    EXPECT_EQ(record["stamp"], 1704067201.0);
    EXPECT_EQ(getlrc(""), 0);
}

TEST(FrameChecksTest, FaultsNameTheirKind) {
    // Changing a sync character also upsets the check byte, so these two cases show that the sync
    // characters are tested first.
    std::string wrong_sync = kRecord73;
    wrong_sync[1] = 's';
    std::string first_sync = kRecord73;
    first_sync[0] = 'I';

    const struct {
        std::string frame, message;
    } cases[] = {
        {wrong_sync, "bad bin string, sync character error"},
        {first_sync, "bad bin string, sync character error"},
        {"ib\x10\x00"s, "bad bin string, size error: 4 bytes, a frame needs at least 5"},
        {"", "bad bin string, size error: 0 bytes, a frame needs at least 5"},
    };
    for (const auto& c : cases) EXPECT_EQ(check_error(c.frame), c.message);

    // A frame whose computed check byte is 0x1e storing 0x1f.
    bool found = false;
    // The header bytes XOR to 0x1a with id 16 and length 1, so the payload byte 0x04 is the one
    // that gives 0x1e.
    for (int b = 0; b < 256 && !found; ++b) {
        std::string f = make_frame(16, std::string(1, static_cast<char>(b)));
        if (static_cast<unsigned char>(f.back()) != 0x1e) continue;
        f.back() = 0x1f;
        EXPECT_EQ(check_error(f), "bad bin string, lrc error 0x1f != 0x1e");
        found = true;
    }
    // Without this the test would pass silently if no payload byte had matched.
    EXPECT_TRUE(found);
    std::string off_by_one = kRecord73;
    off_by_one.back() = static_cast<char>(off_by_one.back() + 1);
    EXPECT_NE(check_error(off_by_one).find("bad bin string, lrc error "), std::string::npos);
}

TEST(FrameChecksTest, ChecksReadOnlyHeaderAndLastByteNotTheLength) {
    // A length field that disagrees with the size passes the structure check.
    std::string frame = "ib\x10\x00\xff"s;
    // The length says 255 while the payload is empty.
    frame += static_cast<char>(getlrc(frame));
    EXPECT_EQ(check_error(frame), "");
    // Five bytes: the check byte is the low length byte.
    std::string five = "ib\x10\x00"s;
    five += static_cast<char>(getlrc(five));
    EXPECT_EQ(check_error(five), "");
    // The id byte is present here, but a frame this short is refused before the id is returned.
    EXPECT_THROW(cmdid_decoder(std::string("ib\x10")), FrameError);
}

TEST(FrameChecksTest, Base64ThatDoesNotDecodeIsAFrameError) {
    // "aWI" lacks its padding character, and the number below is not text at all.
    EXPECT_THROW(cmdstructcheck_decoder(Base64Frame{"aWI"}), FrameError);
    EXPECT_THROW(cmdstructcheck_decoder(Json(42)), FrameError);
    try {
        cmdid_decoder(Json("aWIQA"));
        FAIL();
    } catch (const FrameError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("bad base64 text, ", 0), 0u) << e.what();
    }
}

TEST(FrameChecksTest, GetfieldKeepsFieldInPlace) {
    // The upper bit is exclusive: 0xC3 with 7, 6 gives 64, not 192. Equal bounds select that
    // single bit, as in 0xC3 with 1, 1 giving 2, and an upper bound below the lower one gives 0.
    // The result is not shifted down.
    const struct {
        std::int64_t byteval;
        int tobit, frombit;
        std::int64_t expected;
    } cases[] = {
        {0xC3, 0, 0, 1},  {0xC3, 1, 0, 1}, {0xC2, 1, 0, 0},  {0xC3, 1, 1, 2},    {0xC1, 1, 1, 0},
        {0xC3, 7, 6, 64}, {0x83, 7, 6, 0}, {0xFF, 4, 0, 15}, {0xFF, 8, 4, 0xF0}, {0xFF, 2, 5, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(getfield(c.byteval, c.tobit, c.frombit), c.expected)
            << "getfield(" << c.byteval << ", " << c.tobit << ", " << c.frombit << ")";
    }
}

TEST(FrameChecksTest, HexTextHasNoLeadingZeros) {
    // Zero still needs one digit.
    EXPECT_EQ(hex_text(0), "0x0");
    EXPECT_EQ(hex_text(0x1e), "0x1e");
    EXPECT_EQ(hex_text(0xff), "0xff");
}

}  // namespace
}  // namespace kelvo
