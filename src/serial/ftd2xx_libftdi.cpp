/*
 * Drives FTDI chips through libftdi, with direct libusb calls where a port reset, a raw EEPROM
 * write or a permission probe is needed. Listing and opening both walk the attached chips with a
 * visitor; opening then hands the context with the open chip to a device object, which owns it
 * from there on. Received bytes pass through a buffer in that object, filled from USB on demand
 * and emptied by reads. Negative library codes become Ftd2xxError, and once a device is closed its
 * chip operations throw as well.
 */
#include "serial/ftd2xx_libftdi.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <ftdi.h>
#include <libusb.h>

namespace kelvo {
namespace {

constexpr int kUsbTimeoutMs = 500;
constexpr unsigned char kLatencyMs = 2;  // short, so a read with nothing to say returns soon

struct ContextDeleter {
    void operator()(ftdi_context* context) const { ftdi_free(context); }
};
using Context = std::unique_ptr<ftdi_context, ContextDeleter>;

Context new_context() {
    Context context(ftdi_new());
    if (!context) throw Ftd2xxError("libftdi: no context");
    return context;
}

// The message text comes from the context's last libftdi error; for direct libusb calls the number
// in brackets is what identifies the failure.
[[noreturn]] void fail(ftdi_context* context, const std::string& what, int code) {
    throw Ftd2xxError("libftdi: " + what + " failed (" + std::to_string(code) +
                      "): " + ftdi_get_error_string(context));
}

// Zero and positive results pass, since several libftdi calls return a byte count.
void check(ftdi_context* context, const std::string& what, int code) {
    if (code < 0) fail(context, what, code);
}

// True when this user may not open the device node (no udev rule for the chip).
bool access_refused(libusb_device* dev) {
    // Finds out by a trial open that is closed again at once. Only an access error counts; a chip
    // that is busy or gone gives false.
    libusb_device_handle* handle = nullptr;
    const int code = libusb_open(dev, &handle);
    if (code == 0) libusb_close(handle);
    return code == LIBUSB_ERROR_ACCESS;
}

// Serial numbers of the FTDI chips libusb sees, with their devices. Chips whose strings
// cannot be read (no permission, gone meanwhile) are left out; refused counts those that
// this user may not open.
template <typename Visit>
void each_chip(ftdi_context* context, Visit visit, int* refused = nullptr) {
    // The visitor returns true to end the walk. The device pointers belong to the list, so a
    // visitor must not keep them after the list is freed.
    ftdi_device_list* list = nullptr;
    const int count = ftdi_usb_find_all(context, &list, 0, 0);  // 0, 0: every FTDI id
    if (count < 0) fail(context, "listing", count);
    for (ftdi_device_list* item = list; item != nullptr; item = item->next) {
        char serial[128] = {};
        if (ftdi_usb_get_strings(context, item->dev, nullptr, 0, nullptr, 0, serial,
                                 sizeof serial) < 0) {
            if (refused && access_refused(item->dev)) ++*refused;
            continue;
        }
        if (visit(item->dev, std::string(serial))) break;
    }
    ftdi_list_free(&list);
}

// One open chip, owning its context. Operations reach the context through ctx(), which throws once
// open_ is false, so nothing touches a closed USB handle.
class LibftdiDevice : public Ftd2xxDevice {
  public:
    explicit LibftdiDevice(Context context) : context_(std::move(context)) {}
    ~LibftdiDevice() override { close(); }

    void setBaudRate(int baud) override {
        check(ctx(), "setBaudRate", ftdi_set_baudrate(ctx(), baud));
    }
    void setDataCharacteristics(int wordlength, int stopbits, int parity) override {
        // Stop bits are coded, not counted: 0 is one, 1 is one and a half, 2 is two. Any word
        // length but 7 is taken as 8, and parity is clamped to 0 to 4 so that the cast gives a
        // valid enumerator.
        const auto bits = wordlength == 7 ? BITS_7 : BITS_8;
        const auto stop = stopbits == 2 ? STOP_BIT_2 : stopbits == 1 ? STOP_BIT_15 : STOP_BIT_1;
        const auto par = static_cast<ftdi_parity_type>(std::clamp(parity, 0, 4));
        check(ctx(), "setDataCharacteristics", ftdi_set_line_property(ctx(), bits, stop, par));
    }
    void setFlowControl(int flowcontrol, int, int) override {
        check(ctx(), "setFlowControl", ftdi_setflowctrl(ctx(), flowcontrol));
    }
    void getStatus() override {
        // The status bits are dropped; what counts is that the chip answered the request.
        unsigned short status = 0;
        check(ctx(), "getStatus", ftdi_poll_modem_status(ctx(), &status));
    }
    std::size_t getQueueStatus() override {
        // Waiting bytes can only be counted once they are here, so this moves them into the
        // buffer, where read finds them.
        fill();
        return buffer_.size();
    }
    std::string read(std::size_t count) override {
        // Fills at most once, so the result may be short: asked for 10 with 3 buffered and 4
        // arriving, it returns 7. Bytes beyond count stay buffered for the next call.
        if (buffer_.size() < count) fill();
        std::string bytes = buffer_.substr(0, std::min(count, buffer_.size()));
        buffer_.erase(0, bytes.size());
        return bytes;
    }
    void write(const std::string& bytes) override {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const int put =
                ftdi_write_data(ctx(), reinterpret_cast<const unsigned char*>(bytes.data()) + done,
                                static_cast<int>(bytes.size() - done));
            // When a later pass fails, the bytes of earlier passes have already gone out.
            check(ctx(), "write", put);
            done += static_cast<std::size_t>(put);
        }
    }
    void purge() override {
        check(ctx(), "purge", ftdi_tcioflush(ctx()));
        // The flush reaches only the chip's queues and libftdi's own buffer; bytes already moved
        // here would otherwise be read as an answer to the next command.
        buffer_.clear();
    }
    void cyclePort() override {
        // A port reset makes the chip enumerate again with what its EEPROM now says.
        const int code = libusb_reset_device(ctx()->usb_dev);
        // Not-found is expected here: it means the chip enumerated again and the old handle no
        // longer fits. resetPort, which keeps the handle in use, treats the same code as a
        // failure.
        if (code != 0 && code != LIBUSB_ERROR_NOT_FOUND) fail(ctx(), "cyclePort", code);
        close();
    }
    void setBitMode(std::uint8_t mask, std::uint8_t mode) override {
        check(ctx(), "setBitMode", ftdi_set_bitmode(ctx(), mask, mode));
    }
    std::uint8_t getBitMode() override {
        unsigned char pins = 0;
        // Reads the momentary levels of the pins, not the mode set before.
        check(ctx(), "getBitMode", ftdi_read_pins(ctx(), &pins));
        return pins;
    }
    std::uint16_t readEE(int address) override {
        unsigned short value = 0;
        check(ctx(), "readEE", ftdi_read_eeprom_location(ctx(), address, &value));
        return value;
    }
    void writeEE(int address, std::uint16_t value) override {
        // libftdi's own word write refuses the configuration area, which is what we program.
        const int code = libusb_control_transfer(
            ctx()->usb_dev, FTDI_DEVICE_OUT_REQTYPE, SIO_WRITE_EEPROM_REQUEST, value,
            static_cast<std::uint16_t>(address), nullptr, 0, ctx()->usb_write_timeout);
        if (code < 0) fail(ctx(), "writeEE", code);
    }
    void resetDevice() override { check(ctx(), "resetDevice", ftdi_usb_reset(ctx())); }
    void resetPort() override {
        const int code = libusb_reset_device(ctx()->usb_dev);
        if (code != 0) fail(ctx(), "resetPort", code);
    }
    void setRts() override { check(ctx(), "setRts", ftdi_setrts(ctx(), 1)); }
    void clrRts() override { check(ctx(), "clrRts", ftdi_setrts(ctx(), 0)); }
    void close() override {
        if (!open_) return;
        // Cleared before closing, so a second call, such as the destructor's after an explicit
        // close, does nothing. The context's memory stays until the object is destroyed.
        open_ = false;
        ftdi_usb_close(context_.get());  // reattaches the kernel driver
    }
    void waitreadable(double seconds) override {
        // Each fill waits for the chip's latency timer, so this loop does not spin.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        // Returns at once when bytes are buffered. Otherwise it fills at least once, even for 0
        // seconds, and looks at the clock only after a fill, so the wait can overrun by one fill.
        while (buffer_.empty()) {
            fill();
            if (!buffer_.empty() || std::chrono::steady_clock::now() >= deadline) break;
        }
    }

    void configure() { check(ctx(), "latency", ftdi_set_latency_timer(ctx(), kLatencyMs)); }

  private:
    ftdi_context* ctx() {
        if (!open_) throw Ftd2xxError("libftdi: device not open");
        return context_.get();
    }
    void fill() {
        unsigned char chunk[4096];
        const int got = ftdi_read_data(ctx(), chunk, sizeof chunk);
        // Must come before the append: a negative result cast to size_t would become a huge
        // length. Zero just means nothing has arrived.
        check(ctx(), "read", got);
        buffer_.append(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(got));
    }

    Context context_;
    // True from the start, because the constructor is given a context whose chip is already open.
    bool open_ = true;
    std::string buffer_;
};

}  // namespace

std::vector<std::string> Ftd2xxLibftdi::listDevices() {
    Context context = new_context();
    std::vector<std::string> serials;
    // Returning false keeps the walk going through all chips. No refusal counter is passed, so
    // chips this user may not open are simply absent from the list.
    each_chip(context.get(), [&](libusb_device*, const std::string& serial) {
        serials.push_back(serial);
        return false;
    });
    return serials;
}

std::unique_ptr<Ftd2xxDevice> Ftd2xxLibftdi::openEx(const std::string& serial) {
    Context context = new_context();
    // Must be set before the chip is opened, as opening is when the kernel driver gets detached.
    context->module_detach_mode = AUTO_DETACH_REATACH_SIO_MODULE;
    context->usb_read_timeout = kUsbTimeoutMs;
    context->usb_write_timeout = kUsbTimeoutMs;
    bool opened = false;
    int code = 0;
    int refused = 0;
    each_chip(
        context.get(),
        [&](libusb_device* dev, const std::string& found) {
            // The comparison is exact, including case. The first match ends the walk whether or
            // not it could be opened.
            if (found != serial) return false;
            code = ftdi_usb_open_dev(context.get(), dev);
            opened = code == 0;
            if (!opened && access_refused(dev)) ++refused;
            return true;
        },
        &refused);
    // A chip this user may not open cannot even be told by its serial: not found, but refused.
    if (!opened && refused > 0)
        throw Ftd2xxPermissionDenied("libftdi: FTDI device " + serial +
                                     " not opened: permission denied on a chip's device node");
    // The code is still 0 when no serial matched, so a negative one means the chip was found but
    // did not open.
    if (code < 0) fail(context.get(), "open " + serial, code);
    if (!opened) throw Ftd2xxError("FTDI device " + serial + " not found");
    auto device = std::make_unique<LibftdiDevice>(std::move(context));
    // Runs after the device has taken over the context, so if this throws, the device's destructor
    // closes the chip.
    device->configure();
    return device;
}

}  // namespace kelvo
