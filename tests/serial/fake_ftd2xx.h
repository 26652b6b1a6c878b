/*
 * Lets the link code run without hardware by keeping the chip's state apart from the handles
 * opened on it. The library creates a chip through add() and shares it with the test, and openEx()
 * wraps that same chip in a device. Whatever the test changes, such as presence, waiting bytes or
 * failing writes, therefore takes effect at once on handles already open. Nearly all device calls
 * pass through live(), which throws when the handle is closed or the chip is absent. A reply hook
 * runs inside write(), so its bytes are waiting by the time the call returns.
 */
#pragma once
// An in-memory FTDI chip behind the Ftd2xx interfaces: EEPROM, pin modes and a byte pipe
// whose replies a test scripts, with a record of what the links did to it.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "serial/eeprom.h"
#include "serial/ftd2xx.h"

namespace kelvo::testing {

struct FakeChip {
    std::string serial;
    EEPromImage eeprom{};
    // Setting this to false acts as unplugging: the chip leaves the listing, cannot be opened, and
    // makes open handles throw.
    bool present = true;
    std::set<int> stuck_words;                  // writes to these words never stick
    int flaky_writes = 0;                       // this many next word writes do not stick
    std::string rx;                             // bytes waiting for the link
    std::vector<std::string> writes;            // each write call's bytes
    std::vector<std::pair<int, int>> bitmodes;  // (mask, mode) per setBitMode
    std::vector<std::string> calls;             // other operations, by name
    int baud = 0;
    int opens = 0;
    int closes = 0;
    int eeprom_writes = 0;
    // Called after each write with everything written so far; may append to rx.
    std::function<void(FakeChip&, const std::string&)> onwrite;
    // Joins the pieces, so a command sent over several writes can still be recognised as a whole.
    std::string written() const {
        std::string all;
        for (const auto& piece : writes) all += piece;
        return all;
    }
};

class FakeFtd2xxDevice : public Ftd2xxDevice {
  public:
    explicit FakeFtd2xxDevice(std::shared_ptr<FakeChip> chip) : chip_(std::move(chip)) {}

    void setBaudRate(int baud) override { live().baud = baud; }
    void setDataCharacteristics(int w, int s, int p) override {
        // The numbers are joined without separators: 8, 0, 0 is logged as "data 800".
        live().calls.push_back("data " + std::to_string(w) + std::to_string(s) + std::to_string(p));
    }
    void setFlowControl(int f, int x, int y) override {
        live().calls.push_back("flow " + std::to_string(f) + std::to_string(x) + std::to_string(y));
    }
    // Does nothing but throw when the device is gone, so it serves as a presence check.
    void getStatus() override { live(); }
    std::size_t getQueueStatus() override { return live().rx.size(); }
    std::string read(std::size_t count) override {
        FakeChip& chip = live();
        // Never waits: it returns what is queued, up to count, and removes just that much.
        std::string bytes = chip.rx.substr(0, count);
        chip.rx.erase(0, bytes.size());
        return bytes;
    }
    void write(const std::string& bytes) override {
        FakeChip& chip = live();
        // Stored before the hook runs, so the text passed to the hook includes this write.
        chip.writes.push_back(bytes);
        if (chip.onwrite) chip.onwrite(chip, chip.written());
    }
    void purge() override {
        // Drops only bytes the link has not read; the record of its writes stays.
        live().rx.clear();
        chip_->calls.push_back("purge");
    }
    void cyclePort() override { live().calls.push_back("cycle"); }
    void setBitMode(std::uint8_t mask, std::uint8_t mode) override {
        live().bitmodes.emplace_back(mask, mode);
    }
    std::uint8_t getBitMode() override { return 0x0F; }
    std::uint16_t readEE(int address) override { return live().eeprom.at(address); }
    void writeEE(int address, std::uint16_t value) override {
        FakeChip& chip = live();
        // Counts attempts, including those that do not stick.
        ++chip.eeprom_writes;
        // A lost write raises no error, so the link can notice it only by reading the word back.
        // Stuck words return before the flaky countdown and do not use it up.
        if (chip.stuck_words.count(address)) return;
        if (chip.flaky_writes > 0) {
            --chip.flaky_writes;
            return;
        }
        chip.eeprom.at(address) = value;
    }
    void resetDevice() override { live().calls.push_back("resetDevice"); }
    void resetPort() override { live().calls.push_back("resetPort"); }
    void setRts() override { live().calls.push_back("setRts"); }
    void clrRts() override { live().calls.push_back("clrRts"); }
    void close() override {
        // Goes around live(), so closing also works after the chip has vanished, and each call is
        // counted.
        ++chip_->closes;
        closed_ = true;
    }
    void waitreadable(double seconds) override {
        if (chip_->rx.empty() && seconds > 0) {
            // Sleeps 1 ms at most, however long the request: 2.0 becomes 0.001. Callers have to
            // loop until their own limit, and bytes added meanwhile are seen soon.
            std::this_thread::sleep_for(std::chrono::duration<double>(std::min(seconds, 0.001)));
        }
    }

  private:
    FakeChip& live() {
        // Closing affects this handle alone, while absence affects all handles on the chip.
        if (closed_ || !chip_->present) throw Ftd2xxError("FT_DEVICE_NOT_FOUND");
        return *chip_;
    }
    std::shared_ptr<FakeChip> chip_;
    bool closed_ = false;
};

class FakeFtd2xxLibrary : public Ftd2xxLibrary {
  public:
    // Use each serial once: a second add would replace the chip and list the serial twice.
    std::shared_ptr<FakeChip> add(const std::string& serial) {
        auto chip = std::make_shared<FakeChip>();
        chip->serial = serial;
        chips_[serial] = chip;
        order_.push_back(serial);
        return chip;
    }
    bool fail_listing = false;

    std::vector<std::string> listDevices() override {
        if (fail_listing) throw Ftd2xxError("FT_IO_ERROR");
        std::vector<std::string> serials;
        // order_ keeps the order of adding, which the map, sorted by serial, would lose.
        for (const auto& serial : order_) {
            if (chips_.at(serial)->present) serials.push_back(serial);
        }
        return serials;
    }
    std::unique_ptr<Ftd2xxDevice> openEx(const std::string& serial) override {
        auto found = chips_.find(serial);
        if (found == chips_.end() || !found->second->present) {
            throw Ftd2xxError("FT_DEVICE_NOT_FOUND");
        }
        ++found->second->opens;
        return std::make_unique<FakeFtd2xxDevice>(found->second);
    }

  private:
    std::map<std::string, std::shared_ptr<FakeChip>> chips_;
    std::vector<std::string> order_;
};

// A chip that answers each complete command line with `reply`.
inline std::function<void(FakeChip&, const std::string&)> replies(std::string command,
                                                                  std::string reply) {
    return [command = std::move(command), reply = std::move(reply)](FakeChip& chip,
                                                                    const std::string& written) {
        // Compares the end of everything written so far, so a command split over writes is
        // answered when its last piece arrives. The size test comes first, because the subtraction
        // would wrap around on shorter text.
        if (written.size() >= command.size() &&
            written.compare(written.size() - command.size(), command.size(), command) == 0) {
            chip.rx += reply;
        }
    };
}

}  // namespace kelvo::testing
