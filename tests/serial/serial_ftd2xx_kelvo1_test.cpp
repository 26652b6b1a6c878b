/*
 * Checks the first-generation FTD2xx link against a fake chip that scripts replies and records
 * writes. SetUp opens the link once, after which each test drives it and reads the result from the
 * chip's log. The behaviour pinned here differs from SerialFTD2xx: text is filtered, time-outs are
 * plain runtime errors, closed links stay closed and word writes go unverified.
 */
#include "serial/serial_ftd2xx_kelvo1.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "fake_ftd2xx.h"
#include "serial/serial_errors.h"

namespace kelvo {
namespace {

using testing::FakeChip;
using testing::FakeFtd2xxLibrary;

class SerialFTD2xxKelvo1Test : public ::testing::Test {
  protected:
    void SetUp() override { link.opencomm("kelvo1AB", 115200); }
    std::shared_ptr<FakeFtd2xxLibrary> library = std::make_shared<FakeFtd2xxLibrary>();
    std::shared_ptr<FakeChip> chip = library->add("kelvo1AB");
    SerialFTD2xxKelvo1 link{std::nullopt, std::nullopt, library};
};

TEST_F(SerialFTD2xxKelvo1Test, ReplyReachesPatternsAndCallerWithoutNonPrintableBytes) {
    // The literal is split after \x80 because the following "e" is a hex digit and would be read
    // as part of the escape.
    chip->onwrite = testing::replies("ver\n",
                                     "<v\x80"
                                     "er\x01\r\nid=7\x1b\xff\r\n-o\x02k-\r\n");
    EXPECT_EQ(link.pingpong("ver\n", 0, "<ver", "-ok-", 0.25), "<ver\r\nid=7\r\n-ok-\r\n");
    EXPECT_EQ(chip->baud, 115200);
    EXPECT_EQ(chip->writes, (std::vector<std::string>{"ver\n"}));  // whole text at once
}

TEST_F(SerialFTD2xxKelvo1Test, PingpongbytesMatchesFilteredTextButReturnsRawBytes) {
    // The length is given since the text holds a NUL. Filtering leaves "@p-ok-", which is what
    // makes the echo pattern "@p" match.
    const std::string raw("@\x00p\xfe-ok-", 8);
    chip->onwrite = testing::replies("P", raw);
    EXPECT_EQ(link.pingpongbytes("P", 0, "@p", "-ok-", 0.25), raw);
}

TEST_F(SerialFTD2xxKelvo1Test, WriteBytesDropsValuesOutsideAByte) {
    link.writeBytes({65, 300, -1});
    EXPECT_EQ(chip->writes, (std::vector<std::string>{"A"}));
    chip->writes.clear();
    // With a delay each byte becomes a write of its own.
    link.writeBytes({65, 66}, 0.001);
    EXPECT_EQ(chip->writes, (std::vector<std::string>{"A", "B"}));
}

TEST_F(SerialFTD2xxKelvo1Test, SilenceIsThePlainTimeoutFailure) {
    // The unary plus turns both lambdas into the same function pointer type, which the braced list
    // needs.
    for (auto exchange :
         {+[](SerialFTD2xxKelvo1& l) { l.pingpong("x", 0, "x", "y", 0.05); },
          +[](SerialFTD2xxKelvo1& l) { l.pingpongbytes("x", 0, "x", "y", 0.05); }}) {
        try {
            exchange(link);
            FAIL() << "no time-out";
        } catch (const SerialCommTimeout&) {
            FAIL() << "the first-generation link times out with the plain failure";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Timeout");
        }
    }
}

TEST_F(SerialFTD2xxKelvo1Test, AClosedLinkIsNotReopened) {
    link.close();
    EXPECT_FALSE(link.isOpen());
    EXPECT_THROW(link.purge(), Ftd2xxError);
    EXPECT_THROW(link.writeChars("x"), Ftd2xxError);
    EXPECT_EQ(chip->opens, 1);
}

TEST_F(SerialFTD2xxKelvo1Test, WordWritesAreNotVerified) {
    // Even a word that does not take its value gives one write and no error.
    chip->stuck_words = {30};
    EXPECT_NO_THROW(link.writeEE(30, 0x1111));
    EXPECT_EQ(chip->eeprom_writes, 1);
}

}  // namespace
}  // namespace kelvo
