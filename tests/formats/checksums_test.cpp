/*
 * Fixes the XOR checksum and the CRC-16 by known results, including empty input and a CRC computed
 * in parts.
 */
#include "formats/checksums.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

// For "abc", 0x61 ^ 0x62 is 0x03, and ^ 0x63 gives 0x60.
TEST(ChecksumsTest, CheckSumCalcIsXorOfCharacters) {
    EXPECT_EQ(CheckSumCalc("abc"), 0x60);
    EXPECT_EQ(CheckSumCalc(""), 0);
    // NMEA example: the load between "$" and "*" of a well-known sentence.
    EXPECT_EQ(CheckSumCalc("GPGLL,5300.97914,N,00259.98174,E,125926,A"), 0x28);
}

TEST(ChecksumsTest, Crc16Xmodem) {
    EXPECT_EQ(crc16("123456789"), 0x31C3);
    EXPECT_EQ(crc16(""), 0);
    EXPECT_EQ(crc16("", 0xBEEF), 0xBEEF) << "empty data gives the start value";
    EXPECT_EQ(crc16("6789", crc16("12345")), 0x31C3) << "a previous result continues the CRC";
    const std::uint8_t bytes[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(crc16(std::span<const std::uint8_t>(bytes)), 0x31C3);
}

TEST(ChecksumsTest, TableFollowsFromThePolynomial) {
    EXPECT_EQ(CRC16_XMODEM_TABLE[0], 0x0000);
    // Entry 1 is the polynomial itself; entry 2 is the same shifted left by one bit.
    EXPECT_EQ(CRC16_XMODEM_TABLE[1], 0x1021);
    EXPECT_EQ(CRC16_XMODEM_TABLE[2], 0x2042);
    EXPECT_EQ(CRC16_XMODEM_TABLE[255], 0x1EF0);
}

}  // namespace
}  // namespace kelvo
