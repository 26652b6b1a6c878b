// The fake's definitions of the library functions, in place of libftdi1 and libusb: the test
// program links this file instead of those libraries.
#include "fake_libftdi.h"

#include <ftdi.h>
#include <libusb.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>

namespace kelvo::testing {

// One fake serves the whole process, so chips, recorded calls and the context count carry over
// from test to test unless changed.
FakeLibftdi& fake_libftdi() {
    static FakeLibftdi fake;
    return fake;
}

FakeChip& FakeLibftdi::chip(const std::string& serial) {
    for (FakeChip& c : chips)
        if (c.serial == serial) return c;
    throw std::logic_error("no fake chip " + serial);
}

// Hands over the recorded calls and empties the record, so the next call returns only what
// happened in between.
std::vector<std::string> FakeLibftdi::take_calls() {
    std::vector<std::string> out;
    out.swap(calls);
    return out;
}

}  // namespace kelvo::testing

namespace {

using kelvo::testing::FakeChip;
using kelvo::testing::fake_libftdi;

// Devices and handles carry the chip's position + 1, so that no pointer is ever followed.
FakeChip& chip_of(const void* device) {
    // Chip 0 travels as 1. A null pointer wraps round to the largest index, and at() throws.
    const auto index = reinterpret_cast<std::uintptr_t>(device);
    return fake_libftdi().chips.at(index - 1);
}

libusb_device* device_of(std::size_t index) {
    return reinterpret_cast<libusb_device*>(static_cast<std::uintptr_t>(index + 1));
}

// A set usb_dev is the sole sign of an open chip. Callers evaluate this before log() runs, so a
// call on a closed chip throws and leaves no record.
FakeChip& open_chip(ftdi_context* ftdi) {
    if (ftdi == nullptr || ftdi->usb_dev == nullptr) throw std::logic_error("call on a closed chip");
    return chip_of(ftdi->usb_dev);
}

void log(const std::string& call) {
    fake_libftdi().calls.push_back(call);
}

// Pads to two digits: 8 becomes 0x08, and 184 becomes 0xb8.
std::string hex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%02x", value);
    return text;
}

}  // namespace

extern "C" {

ftdi_context* ftdi_new(void) {
    ++fake_libftdi().live_contexts;
    // The braces zero the fields, so usb_dev starts null and the context counts as closed.
    return new ftdi_context{};
}

void ftdi_free(ftdi_context* ftdi) {
    --fake_libftdi().live_contexts;
    delete ftdi;
}

const char* ftdi_get_error_string(ftdi_context*) {
    return "fake failure";
}

int ftdi_usb_find_all(ftdi_context*, ftdi_device_list** devlist, int vendor, int product) {
    log("find_all " + std::to_string(vendor) + " " + std::to_string(product));
    ftdi_device_list* head = nullptr;
    const auto& chips = fake_libftdi().chips;
    // Builds from the last chip back, so the list runs in the order of chips; with no chips head
    // stays null. Vendor and product are logged but filter nothing.
    for (std::size_t i = chips.size(); i-- > 0;) head = new ftdi_device_list{head, device_of(i)};
    *devlist = head;
    return static_cast<int>(chips.size());
}

void ftdi_list_free(ftdi_device_list** devlist) {
    log("list_free");
    for (ftdi_device_list* item = *devlist; item != nullptr;) {
        ftdi_device_list* next = item->next;
        delete item;
        item = next;
    }
    *devlist = nullptr;
}

int ftdi_usb_get_strings(ftdi_context*, libusb_device* dev, char*, int, char*, int,
                         char* serial, int serial_len) {
    const FakeChip& chip = chip_of(dev);
    log("get_strings " + chip.serial);
    // A refusal leaves the serial buffer untouched, so the caller must look at the code first. The
    // other two text buffers are not filled in either case.
    if (chip.strings_refused) return -7;
    std::snprintf(serial, static_cast<std::size_t>(serial_len), "%s", chip.serial.c_str());
    return 0;
}

// The handle is the device pointer itself under another type, so chip_of works on both.
int libusb_open(libusb_device* dev, libusb_device_handle** handle) {
    const FakeChip& chip = chip_of(dev);
    log("usb_open " + chip.serial);
    if (chip.open_refused) return LIBUSB_ERROR_ACCESS;
    *handle = reinterpret_cast<libusb_device_handle*>(dev);
    return 0;
}

void libusb_close(libusb_device_handle* handle) {
    log("usb_close " + chip_of(handle).serial);
}

int ftdi_usb_open_dev(ftdi_context* ftdi, libusb_device* dev) {
    const FakeChip& chip = chip_of(dev);
    // The detach mode in force when the chip is opened decides whether the kernel's serial
    // driver is detached now and given back at close.
    log("open " + chip.serial + " detach=" + std::to_string(ftdi->module_detach_mode) +
        " timeouts=" + std::to_string(ftdi->usb_read_timeout) + "/" +
        std::to_string(ftdi->usb_write_timeout));
    // A scripted failure returns before usb_dev is set, so a new context still counts as closed.
    if (chip.open_code != 0) return chip.open_code;
    ftdi->usb_dev = reinterpret_cast<libusb_device_handle*>(dev);
    return 0;
}

int ftdi_usb_close(ftdi_context* ftdi) {
    // The serial must be logged before usb_dev is cleared; a second close throws.
    log("close " + open_chip(ftdi).serial);
    ftdi->usb_dev = nullptr;
    return 0;
}

int ftdi_set_latency_timer(ftdi_context* ftdi, unsigned char latency) {
    log("latency " + open_chip(ftdi).serial + " " + std::to_string(latency));
    return 0;
}

int ftdi_set_baudrate(ftdi_context* ftdi, int baudrate) {
    log("baud " + open_chip(ftdi).serial + " " + std::to_string(baudrate));
    return 0;
}

int ftdi_set_line_property(ftdi_context* ftdi, ftdi_bits_type bits, ftdi_stopbits_type stop,
                           ftdi_parity_type parity) {
    log("line " + open_chip(ftdi).serial + " " + std::to_string(bits) + " " +
        std::to_string(stop) + " " + std::to_string(parity));
    return 0;
}

int ftdi_setflowctrl(ftdi_context* ftdi, int flowctrl) {
    log("flow " + open_chip(ftdi).serial + " " + std::to_string(flowctrl));
    return 0;
}

int ftdi_poll_modem_status(ftdi_context* ftdi, unsigned short* status) {
    log("modem_status " + open_chip(ftdi).serial);
    *status = 0;
    return 0;
}

int ftdi_write_data(ftdi_context* ftdi, const unsigned char* buf, int size) {
    FakeChip& chip = open_chip(ftdi);
    // write_limit scripts a partial write: with a limit of 4, a write of 10 takes 4 and returns 4,
    // and the caller has to send the other 6.
    const int taken = std::min(size, static_cast<int>(chip.write_limit));
    log("write " + chip.serial + " " + std::to_string(size) + " took " + std::to_string(taken));
    chip.written.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(taken));
    return taken;
}

// Returns 0 when nothing is waiting and, unlike a write, leaves no record in the calls.
int ftdi_read_data(ftdi_context* ftdi, unsigned char* buf, int size) {
    FakeChip& chip = open_chip(ftdi);
    const std::size_t n = std::min(chip.incoming.size(), static_cast<std::size_t>(size));
    chip.incoming.copy(reinterpret_cast<char*>(buf), n);
    chip.incoming.erase(0, n);
    return static_cast<int>(n);
}

// Only recorded: incoming keeps its bytes, so a reply scripted before a flush can still be read.
int ftdi_tcioflush(ftdi_context* ftdi) {
    log("flush " + open_chip(ftdi).serial);
    return 0;
}

int ftdi_set_bitmode(ftdi_context* ftdi, unsigned char bitmask, unsigned char mode) {
    FakeChip& chip = open_chip(ftdi);
    log("bitmode " + chip.serial + " mask=" + hex(bitmask) + " mode=" + hex(mode));
    // The call is recorded even when a failure code is scripted.
    return chip.bitmode_code;
}

int ftdi_read_pins(ftdi_context* ftdi, unsigned char* pins) {
    FakeChip& chip = open_chip(ftdi);
    log("read_pins " + chip.serial);
    *pins = chip.pins;
    return 0;
}

int ftdi_read_eeprom_location(ftdi_context* ftdi, int eeprom_addr, unsigned short* eeprom_val) {
    FakeChip& chip = open_chip(ftdi);
    log("read_ee " + chip.serial + " " + std::to_string(eeprom_addr));
    // The sign is tested before the cast below, which would turn -1 into a huge index.
    if (eeprom_addr < 0 || eeprom_addr >= static_cast<int>(chip.eeprom.size())) return -1;
    *eeprom_val = chip.eeprom[static_cast<std::size_t>(eeprom_addr)];
    return 0;
}

int ftdi_usb_reset(ftdi_context* ftdi) {
    // Named apart from usb_reset, which libusb_reset_device records, so a test can tell the two
    // resets apart.
    log("ftdi_reset " + open_chip(ftdi).serial);
    return 0;
}

int ftdi_setrts(ftdi_context* ftdi, int state) {
    log("rts " + open_chip(ftdi).serial + " " + std::to_string(state));
    return 0;
}

int libusb_reset_device(libusb_device_handle* handle) {
    FakeChip& chip = chip_of(handle);
    log("usb_reset " + chip.serial);
    return chip.reset_code;
}

int libusb_control_transfer(libusb_device_handle* handle, uint8_t request_type, uint8_t request,
                            uint16_t value, uint16_t index, unsigned char*, uint16_t length,
                            unsigned int timeout) {
    FakeChip& chip = chip_of(handle);
    log("control " + chip.serial + " type=" + hex(request_type) + " request=" + hex(request) +
        " index=" + std::to_string(index) + " length=" + std::to_string(length) +
        " timeout=" + std::to_string(timeout));
    // A scripted failure is returned before anything is stored.
    if (chip.control_code != 0) return chip.control_code;
    // An EEPROM write carries the address in index and the word in value; other requests change
    // nothing and still return 0. The value is not in the record, so a test has to read it from
    // eeprom.
    if (request_type == FTDI_DEVICE_OUT_REQTYPE && request == SIO_WRITE_EEPROM_REQUEST &&
        index < chip.eeprom.size())
        chip.eeprom[index] = value;
    return 0;
}

}  // extern "C"
