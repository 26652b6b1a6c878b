/*
 * Checks the second-generation FTD2xx link against a fake chip, from opening and pin modes to
 * EEPROM programming and text exchanges. The link shares the fake library with the fixture, so
 * each call shows up in the chip's counters, logs and EEPROM words. Tests may skip opencomm()
 * because operations open the chip on demand. EEPROM writes are read back, and the checksum has to
 * be updated after the other words.
 */
#include "serial/serial_ftd2xx.h"

#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "fake_ftd2xx.h"
#include "serial/serial_errors.h"

namespace kelvo {
namespace {

using testing::FakeChip;
using testing::FakeFtd2xxLibrary;

class SerialFTD2xxTest : public ::testing::Test {
  protected:
    std::shared_ptr<FakeFtd2xxLibrary> library = std::make_shared<FakeFtd2xxLibrary>();
    std::shared_ptr<FakeChip> chip = library->add("zqk2ABCDE");
    SerialFTD2xx link{"zqk2ABCDE", 230400, library};
};

TEST_F(SerialFTD2xxTest, OpensBySerialWithTheLineSettings) {
    link.opencomm();
    EXPECT_TRUE(link.isOpen());
    EXPECT_EQ(chip->baud, 230400);
    EXPECT_EQ(chip->calls, (std::vector<std::string>{"data 800", "flow 000"}));
    // The link was not closed, so isOpen() has to ask about the chip rather than rely on its own
    // handle.
    chip->present = false;
    EXPECT_FALSE(link.isOpen());
}

TEST_F(SerialFTD2xxTest, EveryOperationReopensAChipThatIsNotOpen) {
    link.opencomm();
    link.close();
    link.purge();
    EXPECT_EQ(chip->opens, 2);
    EXPECT_EQ(chip->closes, 1);
    link.close();
    link.setBitMode({1, 1, 0, 0}, {0, 0, 0, 0});
    EXPECT_EQ(chip->opens, 3);
}

TEST_F(SerialFTD2xxTest, UnknownChipFailsToOpen) {
    SerialFTD2xx other("zqk2ZZZZZ", 230400, library);
    EXPECT_THROW(other.opencomm(), Ftd2xxError);
    SerialFTD2xx unset(std::nullopt, 230400, library);
    EXPECT_THROW(unset.opencomm(), Ftd2xxError);
}

TEST_F(SerialFTD2xxTest, PinModesUseTheCbusBitBangMode) {
    // Directions fill the high four bits and values the low four, first pin lowest: {1,1,0,1}
    // gives 0xB and {0,0,0,1} gives 0x8, so 0xB8 or 184.
    link.setBitMode({1, 1, 0, 1}, {0, 0, 0, 1});
    link.stopBitMode();
    EXPECT_EQ(chip->bitmodes,
              (std::vector<std::pair<int, int>>{{184, 0x20}, {0, 0x20}, {0, 0x00}}));
}

TEST_F(SerialFTD2xxTest, CbusPinFunctionsGoToWordsThirteenAndFourteen) {
    // Each word holds two pins, one byte each. Case does not matter, as "GPIO" and "gpio" both
    // store 0x08.
    link.setCbusPinMode({"GPIO", "gpio", "d1", "something"});
    EXPECT_EQ(chip->eeprom[13], 0x0808);
    EXPECT_EQ(chip->eeprom[14], 0x0807);

    // Three names instead of four must be refused before the first word is written, hence the
    // comparison with the earlier count.
    const int writes = chip->eeprom_writes;
    EXPECT_THROW(link.setCbusPinMode({"gpio", "gpio", "gpio"}), std::invalid_argument);
    EXPECT_EQ(chip->eeprom_writes, writes);
}

TEST_F(SerialFTD2xxTest, WriteSerialRefusesAWrongLengthAndWritesNothing) {
    // Eight, ten and zero characters; only nine fit.
    for (const std::string bad : {"zqk2ABCD", "zqk2ABCDEF", ""}) {
        try {
            link.writeSerial(bad);
            FAIL() << bad;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "serial bad length");
        }
    }
    EXPECT_EQ(chip->eeprom_writes, 0);
    link.writeSerial("zqk2XY9Z1");
    std::string written;
    // The serial takes one word per character, words 98 to 106.
    for (int k = 98; k <= 106; ++k) written.push_back(static_cast<char>(chip->eeprom[k]));
    EXPECT_EQ(written, "zqk2XY9Z1");
}

TEST_F(SerialFTD2xxTest, WordWritesAreVerifiedAndRetried) {
    // Two writes are lost and the third sticks, which makes three in all.
    chip->flaky_writes = 2;
    link.writeEE(20, 0xBEEF);
    EXPECT_EQ(chip->eeprom[20], 0xBEEF);
    EXPECT_EQ(chip->eeprom_writes, 3);
}

TEST_F(SerialFTD2xxTest, AWordThatNeverSticksFailsAfterFiveAttempts) {
    chip->stuck_words = {21};
    try {
        link.writeEE(21, 0x1234);
        FAIL() << "a failed EEPROM write passed as success";
    } catch (const Ftd2xxError& error) {
        EXPECT_STREQ(error.what(), "BAD EEPROM WRITE.");
    }
    EXPECT_EQ(chip->eeprom_writes, 5);
}

TEST_F(SerialFTD2xxTest, FactorySequenceLeavesTheChecksumOfTheNewImage) {
    // Filling the EEPROM first makes a word that the sequence fails to write show up in the full
    // comparison below.
    chip->eeprom.fill(0xFFFF);
    const std::string serial = "zqk2" + SerialFTD2xx::hc(5);
    link.writeEEPromDefault();
    link.setCbusPinMode();
    link.writeSerial(serial);
    // Must come last, because the checksum covers the serial words written just before.
    link.updateEEPromCheckSum();

    EEPromImage expected = default_eeprom_image();
    for (int k = 0; k < 9; ++k) expected[98 + k] = static_cast<unsigned char>(serial[k]);
    expected[127] = eeprom_checksum(expected);
    EXPECT_EQ(chip->eeprom, expected);
    EXPECT_NE(expected[127], default_eeprom_image()[127]);
    // The calculated value and the stored word are related through swizzle, so they cannot be
    // compared directly.
    EXPECT_EQ(link.calcEEPromCheckSum(), swizzle(expected[127]));
}

TEST_F(SerialFTD2xxTest, DefaultImageThatDoesNotReadBackFails) {
    chip->stuck_words = {70};  // a word the image leaves 0
    // Must not be 0: a stuck word that already held the image's value would read back correctly
    // and hide the failure.
    chip->eeprom[70] = 0x7777;
    EXPECT_THROW(link.writeEEPromDefault(), Ftd2xxError);
}

TEST_F(SerialFTD2xxTest, HcDrawsDigitsAndUpperCaseLetters) {
    std::set<std::string> seen;
    for (int k = 0; k < 20; ++k) {
        const std::string text = SerialFTD2xx::hc();
        ASSERT_EQ(text.size(), 5u);
        for (const char c : text) EXPECT_TRUE(std::isdigit(c) || std::isupper(c)) << text;
        seen.insert(text);
    }
    // The draws are random, so the test asks only that twenty of them are not all alike.
    EXPECT_GT(seen.size(), 1u);
    EXPECT_EQ(SerialFTD2xx::hc(9).size(), 9u);
}

TEST_F(SerialFTD2xxTest, ExchangeKeepsAllBytesAndTimesOutWithSerialCommTimeout) {
    chip->onwrite = testing::replies("ver\n", std::string("<ver\x01\xfe\r\n-ok-", 12));
    // This already contains the end marker. Its absence from the result shows that input waiting
    // before the command is discarded.
    chip->rx = "stale -ok-";
    EXPECT_EQ(link.pingpong("ver\n", 0, "<ver", "-OK-", 0.25),
              std::string("<ver\x01\xfe\r\n-ok-", 12));
    // One write per character.
    EXPECT_EQ(chip->writes, (std::vector<std::string>{"v", "e", "r", "\n"}));

    chip->onwrite = nullptr;
    EXPECT_THROW(link.pingpong("ver\n", 0, "<ver", "-ok-", 0.05), SerialCommTimeout);
    EXPECT_THROW(link.pingpongbytes("x", 0, "x", "y", 0.05), SerialCommTimeout);
}

// The delay does not split the bytes here, unlike in the first-generation link.
TEST_F(SerialFTD2xxTest, WriteBytesIsOneWrite) {
    link.writeBytes({1, 2, 255}, 0.5);
    EXPECT_EQ(chip->writes, (std::vector<std::string>{"\x01\x02\xff"}));
}

}  // namespace
}  // namespace kelvo
