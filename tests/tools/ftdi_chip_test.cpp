/*
 * Checks a simulated USB serial chip that keeps 128 EEPROM words, an identity taken from them and
 * four CBUS pins. write_ee changes the stored words at once, but the chip takes up a new identity
 * at the next enumerate, and then only if word 127 holds the right checksum. Tests that edit words
 * therefore call update_checksum before enumerate; leaving it out gives the fallback identity,
 * under which bit-bang moves no pin.
 */
#include "ftdi_chip.h"

#include <gtest/gtest.h>

using kelvo::sim::FtdiChip;

namespace {

// What a correct client does after changing words: the checksum into word 127.
void update_checksum(FtdiChip& chip) {
    std::array<std::uint16_t, 128> words{};
    for (int i = 0; i < 128; ++i) words[static_cast<size_t>(i)] = chip.read_ee(i);
    chip.write_ee(127, FtdiChip::checksum(words));
}

}  // namespace

TEST(FtdiChip, ChecksumOfAnEmptyEepromAndOfTheDefaultImage) {
    std::array<std::uint16_t, 128> zero{};
    // With all words zero, each step only rotates the start value 0xAAAA left by one bit. An odd
    // number of steps turns it into 0x5555; an even number would leave it as it was.
    EXPECT_EQ(FtdiChip::checksum(zero), 0x5555);
    auto image = FtdiChip::default_image("zqk2SQZTP");
    EXPECT_EQ(image[127], FtdiChip::checksum(image));
    EXPECT_EQ(image[97], 0x0314);
    EXPECT_EQ(image[98], 'z');
    EXPECT_EQ(image[106], 'P');
    EXPECT_EQ(image[81], 'q');
}

TEST(FtdiChip, EnumeratesUnderTheSerialInItsEeprom) {
    FtdiChip chip("zqkxAAAAA");
    EXPECT_EQ(chip.serial(), "zqkxAAAAA");
    const std::string fresh = "zqk2B7C8D";
    for (size_t k = 0; k < fresh.size(); ++k)
        chip.write_ee(98 + static_cast<int>(k), static_cast<std::uint16_t>(fresh[k]));
    EXPECT_EQ(chip.serial(), "zqkxAAAAA");  // until the chip enumerates again
    EXPECT_EQ(chip.eeprom_serial(), fresh);
    update_checksum(chip);
    chip.enumerate();
    EXPECT_EQ(chip.serial(), fresh);
    EXPECT_TRUE(chip.identity_from_eeprom());
    EXPECT_THROW(chip.read_ee(128), std::out_of_range);
    EXPECT_THROW(chip.write_ee(-1, 0), std::out_of_range);
}

TEST(FtdiChip, CbusPinsFollowTheBitModeMask) {
    FtdiChip chip("zqk2AAAAA");
    chip.set_bitmode(0xB0, 32);  // CBUS0, 1, 3 outputs low: reset held
    EXPECT_TRUE(chip.reset_asserted());
    EXPECT_EQ(chip.pin_levels(), 0x4);  // CBUS2 is an input and reads high
    // The high nibble picks the outputs and the low nibble their levels: 0xB8 drives the same
    // three pins as 0xB0 but raises CBUS3, which ends the reset.
    chip.set_bitmode(0xB8, 32);
    EXPECT_FALSE(chip.reset_asserted());
    chip.set_bitmode(0x32, 32);  // WiFi boot mode
    EXPECT_TRUE(chip.wifi_boot());
    chip.set_bitmode(0, 0);
    EXPECT_EQ(chip.pin_levels(), 0xF);
    EXPECT_THROW(chip.set_bitmode(0x30, 1), std::invalid_argument);
    EXPECT_THROW(chip.set_bitmode(256, 32), std::invalid_argument);
}

TEST(FtdiChip, PinsNotConfiguredForIoIgnoreBitBang) {
    FtdiChip chip("zqk2AAAAA");
    chip.write_ee(14, 0x0608);  // CBUS3 "drive low" instead of I/O
    update_checksum(chip);
    chip.enumerate();
    // Under the fallback identity no pin would obey bit-bang either, so without this check the
    // next expectation could pass for the wrong reason.
    ASSERT_TRUE(chip.identity_from_eeprom());
    chip.set_bitmode(0xB0, 32);
    EXPECT_FALSE(chip.reset_asserted());
    chip.set_bitmode(0x30, 32);  // CBUS0 and CBUS1 still follow
    EXPECT_EQ(chip.pin_levels(), 0xC);
}

TEST(FtdiChip, AnEepromWithAWrongChecksumEnumeratesWithTheChipsDefaultIdentity) {
    FtdiChip chip("zqk2AAAAA", "FT5XK2PQ");
    const std::string fresh = "zqk2NEWSN";
    for (size_t k = 0; k < fresh.size(); ++k)
        chip.write_ee(98 + static_cast<int>(k), static_cast<std::uint16_t>(fresh[k]));
    chip.enumerate();  // the client forgot the checksum
    EXPECT_FALSE(chip.identity_from_eeprom());
    EXPECT_EQ(chip.serial(), "FT5XK2PQ");
    EXPECT_EQ(chip.vid(), 0x0403);
    EXPECT_EQ(chip.pid(), 0x6015);
    EXPECT_EQ(chip.description(), "FT230X Basic UART");
    chip.set_bitmode(0xB0, 32);  // no pin is configured for I/O
    EXPECT_FALSE(chip.reset_asserted());
    // The words written earlier survived the failed enumeration, so adding the checksum is enough
    // to bring the new serial into use.
    update_checksum(chip);
    chip.enumerate();
    EXPECT_EQ(chip.serial(), fresh);
    EXPECT_EQ(chip.pid(), 0x6001);
    EXPECT_EQ(chip.description(), "Kelvo");
}
