// The libftdi backend against the fake library: which calls each operation makes, in which
// order, and how the library's failures come back.
#include "serial/ftd2xx_libftdi.h"

#include <ftdi.h>
#include <libusb.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_libftdi.h"
#include "serial/eeprom.h"

namespace kelvo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FakeLibftdi;
using testing::fake_libftdi;

class Ftd2xxLibftdiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fake_libftdi() = FakeLibftdi{};
        fake_libftdi().chips = {{.serial = "ZQK2ABCDE"}, {.serial = "ZQK2FGHIJ"}};
    }
    void TearDown() override { EXPECT_EQ(fake_libftdi().live_contexts, 0) << "a context leaked"; }

    // An open chip, with the opening's calls forgotten.
    std::unique_ptr<Ftd2xxDevice> open(const std::string& serial) {
        auto device = library.openEx(serial);
        fake_libftdi().take_calls();
        return device;
    }

    static std::vector<std::string> calls() { return fake_libftdi().take_calls(); }

    Ftd2xxLibftdi library;
};

TEST_F(Ftd2xxLibftdiTest, ListingGivesTheReadableChipsAndFreesTheList) {
    fake_libftdi().chip("ZQK2ABCDE").strings_refused = true;
    EXPECT_THAT(library.listDevices(), ElementsAre("ZQK2FGHIJ"));
    EXPECT_THAT(calls(), ElementsAre("find_all 0 0", "get_strings ZQK2ABCDE",
                                     "get_strings ZQK2FGHIJ", "list_free"));
}

// Opening detaches the kernel's serial driver for as long as the chip is open (libftdi does
// that when the detach mode is set before the open), and closing gives it back exactly once.
TEST_F(Ftd2xxLibftdiTest, OpenDetachesTheKernelDriverAndCloseReattachesItOnce) {
    const std::string detach = std::to_string(AUTO_DETACH_REATACH_SIO_MODULE);
    auto device = library.openEx("ZQK2FGHIJ");
    EXPECT_THAT(calls(), ElementsAre("find_all 0 0", "get_strings ZQK2ABCDE",
                                     "get_strings ZQK2FGHIJ",
                                     "open ZQK2FGHIJ detach=" + detach + " timeouts=500/500",
                                     "list_free", "latency ZQK2FGHIJ 2"));
    device->close();
    device->close();
    EXPECT_THAT(calls(), ElementsAre("close ZQK2FGHIJ"));
    EXPECT_THROW(device->setBitMode(0, 0), Ftd2xxError);
    device.reset();
    EXPECT_TRUE(calls().empty()) << "closed twice";

    // The destructor of a chip still open closes it.
    library.openEx("ZQK2ABCDE");
    EXPECT_EQ(calls().back(), "close ZQK2ABCDE");
}

TEST_F(Ftd2xxLibftdiTest, OpenFailuresSayWhy) {
    EXPECT_THAT([&] { library.openEx("ZQK2ZZZZZ"); },
                ::testing::ThrowsMessage<Ftd2xxError>(HasSubstr("ZQK2ZZZZZ not found")));

    fake_libftdi().chip("ZQK2ABCDE").open_code = -8;
    EXPECT_THAT([&] { library.openEx("ZQK2ABCDE"); },
                ::testing::ThrowsMessage<Ftd2xxError>(
                    HasSubstr("open ZQK2ABCDE failed (-8): fake failure")));
    calls();

    // A chip whose node this user may not open cannot even be told by its serial number.
    fake_libftdi().chip("ZQK2FGHIJ").strings_refused = true;
    fake_libftdi().chip("ZQK2FGHIJ").open_refused = true;
    EXPECT_THROW(library.openEx("ZQK2FGHIJ"), Ftd2xxPermissionDenied);
    EXPECT_THAT(calls(), ElementsAre("find_all 0 0", "get_strings ZQK2ABCDE",
                                     "get_strings ZQK2FGHIJ", "usb_open ZQK2FGHIJ", "list_free"));
}

TEST_F(Ftd2xxLibftdiTest, BitModesGoToThePinsAndFailuresNameTheCall) {
    auto device = open("ZQK2ABCDE");
    device->setBitMode(0xF1, 0x20);  // CBUS bit-bang: CBUS0-3 outputs, CBUS0 high
    device->setBitMode(0, 0x20);
    device->setBitMode(0, 0);        // reset to the serial function
    fake_libftdi().chip("ZQK2ABCDE").pins = 0x0B;
    EXPECT_EQ(device->getBitMode(), 0x0B);
    EXPECT_THAT(calls(), ElementsAre("bitmode ZQK2ABCDE mask=0xf1 mode=0x20",
                                     "bitmode ZQK2ABCDE mask=0x00 mode=0x20",
                                     "bitmode ZQK2ABCDE mask=0x00 mode=0x00",
                                     "read_pins ZQK2ABCDE"));

    fake_libftdi().chip("ZQK2ABCDE").bitmode_code = -1;
    EXPECT_THAT([&] { device->setBitMode(0xF0, 0x20); },
                ::testing::ThrowsMessage<Ftd2xxError>(HasSubstr("setBitMode failed (-1)")));
}

// A whole configuration image written word by word lands in the chip as it was given, with
// its checksum word valid, and reads back word by word.
TEST_F(Ftd2xxLibftdiTest, EepromWordsAreWrittenAndReadBackWithAValidChecksum) {
    auto device = open("ZQK2ABCDE");
    const EEPromImage& image = default_eeprom_image();
    for (int address = 0; address < static_cast<int>(image.size()); ++address)
        device->writeEE(address, image[static_cast<std::size_t>(address)]);
    const auto written = calls();
    ASSERT_EQ(written.size(), image.size());
    EXPECT_EQ(written[5], "control ZQK2ABCDE type=0x40 request=0x91 index=5 length=0 timeout=500");

    const auto& chip = fake_libftdi().chip("ZQK2ABCDE").eeprom;
    EXPECT_EQ(chip, image);
    EXPECT_EQ(eeprom_checksum(chip), chip[kEEPromChecksumWord]);
    for (int address : {0, kEEPromSerialWord, kEEPromChecksumWord})
        EXPECT_EQ(device->readEE(address), image[static_cast<std::size_t>(address)]) << address;
    EXPECT_THAT(calls(), ElementsAre("read_ee ZQK2ABCDE 0", "read_ee ZQK2ABCDE 98",
                                     "read_ee ZQK2ABCDE 127"));

    fake_libftdi().chip("ZQK2ABCDE").control_code = LIBUSB_ERROR_PIPE;
    EXPECT_THAT([&] { device->writeEE(1, 0x1234); },
                ::testing::ThrowsMessage<Ftd2xxError>(HasSubstr("writeEE failed")));
    EXPECT_THROW(device->readEE(128), Ftd2xxError);
}

// Cycling resets the port, so the chip enumerates again with its new EEPROM, and closes the
// handle, which gives the kernel driver back. A chip already gone after the reset is the
// expected outcome; any other failure is reported and the chip stays open until closed.
TEST_F(Ftd2xxLibftdiTest, CyclingThePortResetsThenCloses) {
    struct Case {
        int reset_code;
        bool fails;
    };
    for (const Case c : {Case{0, false}, Case{LIBUSB_ERROR_NOT_FOUND, false},
                         Case{LIBUSB_ERROR_IO, true}}) {
        fake_libftdi().chip("ZQK2ABCDE").reset_code = c.reset_code;
        auto device = open("ZQK2ABCDE");
        if (c.fails) {
            EXPECT_THROW(device->cyclePort(), Ftd2xxError);
            EXPECT_THAT(calls(), ElementsAre("usb_reset ZQK2ABCDE")) << c.reset_code;
            device.reset();
            EXPECT_THAT(calls(), ElementsAre("close ZQK2ABCDE")) << c.reset_code;
        } else {
            device->cyclePort();
            EXPECT_THAT(calls(), ElementsAre("usb_reset ZQK2ABCDE", "close ZQK2ABCDE"))
                << c.reset_code;
            device.reset();
            EXPECT_TRUE(calls().empty()) << c.reset_code;
        }
    }
    // Resetting the port alone keeps the handle.
    auto device = open("ZQK2ABCDE");
    fake_libftdi().chip("ZQK2ABCDE").reset_code = 0;
    device->resetPort();
    device->resetDevice();
    EXPECT_THAT(calls(), ElementsAre("usb_reset ZQK2ABCDE", "ftdi_reset ZQK2ABCDE"));
}

TEST_F(Ftd2xxLibftdiTest, WritesResumeAfterPartialWritesAndReadsKeepWhatIsLeft) {
    auto device = open("ZQK2ABCDE");
    auto& chip = fake_libftdi().chip("ZQK2ABCDE");
    chip.write_limit = 4;
    device->write("0123456789");
    EXPECT_EQ(chip.written, "0123456789");
    EXPECT_THAT(calls(), ElementsAre("write ZQK2ABCDE 10 took 4", "write ZQK2ABCDE 6 took 4",
                                     "write ZQK2ABCDE 2 took 2"));

    chip.incoming = "<ver\r\n-ok-\r\n";
    EXPECT_EQ(device->getQueueStatus(), 12u);
    EXPECT_EQ(device->read(4), "<ver");
    EXPECT_EQ(device->read(100), "\r\n-ok-\r\n");
    EXPECT_EQ(device->read(1), "");
}

}  // namespace
}  // namespace kelvo
