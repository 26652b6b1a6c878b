/*
 * Checks the pure functions behind the EEPROM image: the CBUS mask, the pin function codes, the
 * checksum and the default contents. Expected values are written out as numbers, so a change in
 * bit layout or word order shows up at once.
 */
#include "serial/eeprom.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

TEST(EEPromTest, CbusMaskBytes) {
    struct Case {
        std::vector<int> outputmode;
        std::vector<int> values;
        int mask;
    };
    // Outputs fill bits 4 to 7 and levels bits 0 to 3, with the first pin lowest. Outputs {1, 1,
    // 0, 1} give 16 + 32 + 128 = 176, and the level on the fourth pin adds 8, making 184.
    for (const Case& c : {Case{{1, 1, 0, 0}, {0, 0, 0, 0}, 48},   // mcu mode
                          Case{{1, 1, 0, 1}, {0, 0, 0, 1}, 184},  // reset pulse high
                          Case{{1, 1, 0, 0}, {0, 1, 0, 0}, 50},
                          Case{{0, 0, 0, 0}, {1, 1, 1, 1}, 15},  // levels without outputs
                          Case{{1, 0, 1, 1}, {0, 0, 0, 0}, 0xD0},
                          Case{{2, -1, 0, 0}, {0, 0, 7, 0}, 0x34}}) {  // non-zero counts as set
        EXPECT_EQ(cbus_mask(c.outputmode, c.values), c.mask);
    }
}

TEST(EEPromTest, PinFunctionCodes) {
    EXPECT_EQ(cbus_pin_function("gpio"), 8);
    EXPECT_EQ(cbus_pin_function("GPIO"), 8);
    EXPECT_EQ(cbus_pin_function("d1"), 7);
    EXPECT_EQ(cbus_pin_function("D0"), 6);
    EXPECT_EQ(cbus_pin_function("hiz"), 0);
    EXPECT_EQ(cbus_pin_function("txled"), 8);
}

// Words 0 to 126 less the 46 from 18 to 63 leave 81. Zero words change nothing under XOR, and an
// odd number of one-bit rotations turns 0xAAAA into 0x5555.
TEST(EEPromTest, ChecksumOfAnAllZeroEEPromIsEightyOneRotationsOfTheStart) {
    EEPromImage zero{};
    EXPECT_EQ(eeprom_checksum(zero), 0x5555);
    // The skipped words and word 127 do not count.
    for (int address = 18; address < 64; ++address) zero[address] = 0xFFFF;
    // Word 127 stores the checksum itself, so it cannot be part of the sum.
    zero[127] = 0x1234;
    EXPECT_EQ(eeprom_checksum(zero), 0x5555);
}

TEST(EEPromTest, ChecksumCommutesWithExchangingBytes) {
    EEPromImage image = default_eeprom_image();
    EEPromImage swapped{};
    for (std::size_t k = 0; k < image.size(); ++k) swapped[k] = swizzle(image[k]);
    // Exchanging the bytes of a 16-bit word is a rotation by 8, which commutes with XOR and with
    // other rotations.
    EXPECT_EQ(eeprom_checksum(swapped), swizzle(eeprom_checksum(image)));
    EXPECT_EQ(swizzle(0x1234), 0x3412);
}

TEST(EEPromTest, DefaultImage) {
    const EEPromImage& image = default_eeprom_image();
    const std::pair<int, int> words[] = {
        {0, 0x0080},  {1, 0x0403},  {2, 0x6001},  {3, 0x1000},  {4, 0x4B80},  {5, 0x0008},
        {6, 0},       {7, 0x16A0},  {8, 0x0CB6},  {9, 0x14C2},  {13, 0x0808}, {14, 0x0808},
        {64, 0x3632}, {65, 0xC9CD}, {66, 0x0001}, {67, 0x38FD}, {68, 0x889B}, {69, 0x0040},
        {74, 0x4F44}, {75, 0x3430}, {76, 0x5339}, {77, 0x374F}, {80, 0x0316}, {81, 'q'},
        {90, 'e'},    {91, 0x030C}, {92, 'K'},    {96, 'o'},    {97, 0x0314}, {98, 'z'},
        {106, 'P'},   {107, 0},     {126, 0}};
    for (const auto& [address, value] : words) EXPECT_EQ(image[address], value) << address;
    std::string serial;
    // Each word holds one character, so the nine words from 98 to 106 spell the serial number.
    for (int k = 98; k <= 106; ++k) serial.push_back(static_cast<char>(image[k]));
    EXPECT_EQ(serial, "zqk2SQZTP");
    EXPECT_EQ(image[127], eeprom_checksum(image));
}

}  // namespace
}  // namespace kelvo
