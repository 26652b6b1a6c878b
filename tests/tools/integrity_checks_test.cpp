// The simulator's own checks against the published known answers: the record check byte, the
// sentence checksum and CRC-16/XMODEM.
#include "integrity_checks.h"

#include <gtest/gtest.h>

#include <string>

#include "record_encoder.h"
#include "recording.h"

using namespace kelvo::sim;

TEST(IntegrityChecks, KnownAnswers) {
    EXPECT_EQ(crc16_xmodem("123456789"), 0x31C3);
    EXPECT_EQ(crc16_xmodem(""), 0);
    EXPECT_EQ(crc16_xmodem("", 0x1234), 0x1234);
    // A running CRC continues where the first part ended.
    EXPECT_EQ(crc16_xmodem("6789", crc16_xmodem("12345")), 0x31C3);
    EXPECT_EQ(sentence_checksum("abc"), 0x60);
    EXPECT_EQ(xor_check(""), 0);
}

TEST(IntegrityChecks, FramesAndSentencesCarryTheirOwnCheck) {
    // Record 73: "i", "b", id, length 10, ten payload bytes, check byte: 16 bytes, XOR 0.
    std::string frame = make_frame(73, std::string(10, '\x11'));
    ASSERT_EQ(frame.size(), 16u);
    EXPECT_EQ(xor_check(frame), 0);
    std::string sentence = end_sentence();
    ASSERT_EQ(sentence.substr(0, 9), "$T00,EOF*");
    char expected[3];
    std::snprintf(expected, sizeof expected, "%02X", sentence_checksum("T00,EOF"));
    EXPECT_EQ(sentence.substr(9), expected);
    EXPECT_EQ(sentence_checksum("T00,EOF"), 'T' ^ '0' ^ '0' ^ ',' ^ 'E' ^ 'O' ^ 'F');
}
