#pragma once
// A fake of the libftdi1 and libusb calls the libftdi backend makes: chips with a serial
// number, an EEPROM and pins, and a log of every call in order.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvo::testing {

struct FakeChip {
    std::string serial;
    bool strings_refused = false;  // its strings cannot be read (no access, or gone)
    bool open_refused = false;     // libusb_open answers LIBUSB_ERROR_ACCESS
    int open_code = 0;             // what ftdi_usb_open_dev answers
    int reset_code = 0;            // what libusb_reset_device answers
    int control_code = 0;          // what libusb_control_transfer answers
    int bitmode_code = 0;          // what ftdi_set_bitmode answers
    std::size_t write_limit = 64;  // bytes taken per ftdi_write_data call
    std::string incoming;          // bytes ftdi_read_data hands out
    std::string written;
    std::array<std::uint16_t, 128> eeprom{};
    unsigned char pins = 0;
};

struct FakeLibftdi {
    std::vector<FakeChip> chips;
    std::vector<std::string> calls;
    int live_contexts = 0;

    FakeChip& chip(const std::string& serial);
    // The calls logged since the last take, which are then forgotten.
    std::vector<std::string> take_calls();
};

// The one fake of the process; tests reset it.
FakeLibftdi& fake_libftdi();

}  // namespace kelvo::testing
