#include "serial/ftd2xx_vendor.h"

#include <gtest/gtest.h>

#include "core/shared_library.h"
#include "serial/serial_errors.h"
#include "serial/serial_ftd2xx.h"

namespace kelvo {
namespace {

// The stand-in library's own controls.
struct StandIn {
    StandIn() : library(KELVO_FTD2XX_STANDIN) {
        bind(reset, "standin_reset");
        bind(add, "standin_add");
        bind(unplug, "standin_unplug");
        bind(reply, "standin_reply");
        bind(last, "standin_last");
        bind(eeprom, "standin_eeprom");
        bind(is_open, "standin_is_open");
        // The chips are static data of the library and may outlive a test, so the list is cleared
        // before each one.
        reset();
    }
    template <typename F>
    void bind(F*& target, const char* name) {
        library.bind(target, name);
    }
    // The pointers below lead into this library and are valid only while it stays loaded.
    SharedLibrary library;
    void (*reset)();
    void (*add)(const char*);
    void (*unplug)(const char*);
    void (*reply)(const char*, const char*, const char*, unsigned);
    long (*last)(const char*, const char*);
    unsigned (*eeprom)(const char*, unsigned);
    int (*is_open)(const char*);
};

class Ftd2xxVendorTest : public ::testing::Test {
  protected:
    StandIn standin;
    std::shared_ptr<Ftd2xxVendor> library = Ftd2xxVendor::load(KELVO_FTD2XX_STANDIN);
};

TEST_F(Ftd2xxVendorTest, ListsChipsBySerialNumber) {
    EXPECT_TRUE(library->listDevices().empty());
    standin.add("zqk2ABCDE");
    standin.add("zqk2FGHIJ");
    EXPECT_EQ(library->listDevices(), (std::vector<std::string>{"zqk2ABCDE", "zqk2FGHIJ"}));
    standin.unplug("zqk2ABCDE");
    EXPECT_EQ(library->listDevices(), (std::vector<std::string>{"zqk2FGHIJ"}));
}

TEST_F(Ftd2xxVendorTest, OpenFailuresCarryTheStatusName) {
    try {
        library->openEx("zqk2ZZZZZ");
        FAIL() << "opened a missing chip";
    } catch (const Ftd2xxError& error) {
        EXPECT_NE(std::string(error.what()).find("FT_DEVICE_NOT_FOUND"), std::string::npos);
    }
    EXPECT_EQ(ftd2xx_status_text(4), "FT_IO_ERROR");
    // An unknown status falls back to its number.
    EXPECT_EQ(ftd2xx_status_text(99), "FT_STATUS 99");
}

TEST_F(Ftd2xxVendorTest, TheLinkDrivesTheChipThroughTheLibrary) {
    standin.add("zqk2ABCDE");
    SerialFTD2xx link("zqk2ABCDE", 230400, library);
    link.opencomm();
    EXPECT_EQ(standin.last("zqk2ABCDE", "baud"), 230400);
    EXPECT_EQ(standin.last("zqk2ABCDE", "bits"), 8);
    EXPECT_EQ(standin.last("zqk2ABCDE", "stop"), 0);
    EXPECT_EQ(standin.last("zqk2ABCDE", "parity"), 0);
    EXPECT_EQ(standin.last("zqk2ABCDE", "flow"), 0);

    // 12 is the reply's full length: six bytes for each of its two lines, line ends included.
    standin.reply("zqk2ABCDE", "ver\n", "<ver\r\n-ok-\r\n", 12);
    EXPECT_EQ(link.pingpong("ver\n", 0, "<ver", "-ok-", 0.5), "<ver\r\n-ok-\r\n");
    EXPECT_EQ(standin.last("zqk2ABCDE", "purge"), 3);

    link.setBitMode({1, 1, 0, 1}, {0, 0, 0, 1});
    EXPECT_EQ(standin.last("zqk2ABCDE", "mask"), 184);
    EXPECT_EQ(standin.last("zqk2ABCDE", "mode"), 0x20);

    link.writeEEPromDefault();
    link.writeSerial("zqk2NEW01");
    link.updateEEPromCheckSum();
    EEPromImage expected = default_eeprom_image();
    // The serial takes one word per character, in words 98 to 106; word 127 holds the checksum.
    for (int k = 0; k < 9; ++k) expected[98 + k] = static_cast<unsigned char>("zqk2NEW01"[k]);
    EXPECT_EQ(standin.eeprom("zqk2ABCDE", 127), eeprom_checksum(expected));

    link.cyclePort();
    EXPECT_EQ(standin.last("zqk2ABCDE", "cycles"), 1);
    EXPECT_FALSE(standin.is_open("zqk2ABCDE"));
}

TEST_F(Ftd2xxVendorTest, AnUnpluggedChipFailsItsStatusQuery) {
    standin.add("zqk2ABCDE");
    SerialFTD2xx link("zqk2ABCDE", 230400, library);
    link.opencomm();
    EXPECT_TRUE(link.isOpen());
    standin.unplug("zqk2ABCDE");
    EXPECT_FALSE(link.isOpen());
    EXPECT_THROW(link.purge(), Ftd2xxError);  // the reopen fails too
}

TEST(Ftd2xxVendorLoadTest, AMissingLibraryOrFunctionIsAnError) {
    EXPECT_THROW(Ftd2xxVendor::load("/nonexistent/libftd2xx.so"), Ftd2xxError);
    try {
        // The C math library loads but has no such functions, so the failure comes from the lookup
        // and names the missing one.
        Ftd2xxVendor::load("libm.so.6");
        FAIL() << "loaded a library without the D2XX functions";
    } catch (const Ftd2xxError& error) {
        EXPECT_NE(std::string(error.what()).find("FT_ListDevices"), std::string::npos);
    }
}

}  // namespace
}  // namespace kelvo
