/*
 * Runs the Android serial port, the port listing and the device facts against in-memory fakes. The
 * fake Java side hands out a manager, and the manager hands out device handles that the test still
 * holds, so a test can script a device and then read back what was done to it. Setup calls are
 * logged as text in the order they arrive, and pauses are noted instead of slept, so tests of
 * waiting take no real time. Some tests go through open(), while others place a device straight
 * into the port's ftDev.
 */
#include "serial/android_serial.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace kelvo::android {
namespace {

struct FakeFtDevice : FtDevice {
    bool open = true;
    int reports_open_after = 0;  // isOpen answers false this many times first
    std::vector<std::string> calls;
    // Signed like Java bytes, so a value from 128 to 255 appears here as a negative number.
    std::vector<std::int8_t> rx;
    std::vector<int> written;

    bool isOpen() override {
        // The countdown wins over the open flag: with 3 here, three calls answer false and the
        // fourth answers with the flag.
        if (reports_open_after > 0) {
            --reports_open_after;
            return false;
        }
        return open;
    }
    void setBitMode(int mask, int mode) override { note("bitmode", mask, mode); }
    void setBaudRate(int baud) override { note("baud", baud); }
    void setDataCharacteristics(int d, int s, int p) override { note("data", d, s, p); }
    void setFlowControl(int f, int x, int y) override { note("flow", f, x, y); }
    void purge(int flags) override { note("purge", flags); }
    int read(std::vector<std::int8_t>& buffer, int count) override {
        calls.push_back("read");
        // Copies no more than is queued and leaves the rest of the buffer untouched. The buffer
        // must already hold at least n elements, because std::copy does not grow it.
        const int n = std::min<int>(count, static_cast<int>(rx.size()));
        std::copy(rx.begin(), rx.begin() + n, buffer.begin());
        rx.erase(rx.begin(), rx.begin() + n);
        return n;
    }
    int write(const std::vector<int>& values) override {
        written.insert(written.end(), values.begin(), values.end());
        return static_cast<int>(values.size());
    }
    int getQueueStatus() override { return static_cast<int>(rx.size()); }
    void close() override {
        calls.push_back("close");
        open = false;
    }

    // Joins the name and numbers with spaces, so note("data", 8, 0, 0) logs "data 8 0 0". The
    // comma fold keeps the arguments in order.
    template <typename... Args>
    void note(const std::string& name, Args... args) {
        std::string text = name;
        ((text += " " + std::to_string(args)), ...);
        calls.push_back(text);
    }
};

struct FakeManager : D2xxManager {
    std::vector<DeviceInfoDetail> devices;
    std::vector<std::shared_ptr<FakeFtDevice>> handles;
    // The default of -1 matches no index, so no fetch fails until a test sets it.
    int failing_index = -1;
    int lists = 0;
    int details = 0;
    int createDeviceInfoList() override {
        ++lists;
        return static_cast<int>(devices.size());
    }
    DeviceInfoDetail getDeviceInfoListDetail(int index) override {
        // Counted before the failure check, so a fetch that throws is included.
        ++details;
        if (index == failing_index) throw std::runtime_error("java.lang.IllegalStateException");
        return devices.at(index);
    }
    std::shared_ptr<FtDevice> openByIndex(int index) override {
        // The handle is shared with the test, which can therefore inspect the device after the
        // port has used it. An index past the end gives null.
        return index < static_cast<int>(handles.size()) ? handles[index] : nullptr;
    }
};

struct FakeJava : JavaSide {
    std::shared_ptr<FakeManager> manager = std::make_shared<FakeManager>();
    int fact_reads = 0;
    std::vector<double> pauses;
    std::shared_ptr<D2xxManager> d2xxManager() override { return manager; }
    std::string build(const std::string& field) override {
        // Only these build lookups are counted; sdkInt, version and secure leave the counter
        // alone.
        ++fact_reads;
        return field == "MANUFACTURER" ? "Fairphone" : "FP4";
    }
    int sdkInt() override { return 33; }
    std::string version(const std::string& field) override {
        return field == "RELEASE" ? "13" : "REL";
    }
    std::optional<std::string> secure(const std::string& name) override {
        if (name == "android_id") return "a1b2c3";
        if (name == "install_non_market_apps") return "1";
        return std::nullopt;
    }
    void pause(double seconds) override { pauses.push_back(seconds); }
};

TEST(AndroidSerialTest, ComportsListsTheDevicesAndKeepsWhatCameBeforeAFailure) {
    FakeJava java;
    java.manager->devices = {
        {"FT230X Basic UART", "zqk2ABCDE"}, {"FT230X", "zqk2FGHIJ"}, {"x", "y"}};
    using Port = std::tuple<int, std::string, std::string>;
    EXPECT_EQ(comports(java), (std::vector<Port>{{0, "FT230X Basic UART", "zqk2ABCDE"},
                                                 {1, "FT230X", "zqk2FGHIJ"},
                                                 {2, "x", "y"}}));
    // The third fetch now throws. The two rows gathered before it must still be returned, and the
    // exception text must reach standard output, which is why it is captured.
    java.manager->failing_index = 2;
    ::testing::internal::CaptureStdout();
    const auto partial = comports(java);
    const std::string logged = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(partial.size(), 2u);
    EXPECT_NE(logged.find("IllegalStateException"), std::string::npos);
}

TEST(AndroidSerialTest, PreinitBuildsTheListAndFetchesEveryDetail) {
    FakeJava java;
    java.manager->devices = {{"a", "1"}, {"b", "2"}};
    android_serial_preinit(java);
    // One list creation and one detail fetch per device, so two devices give counts of 1 and 2.
    EXPECT_EQ(java.manager->lists, 1);
    EXPECT_EQ(java.manager->details, 2);
}

TEST(AndroidSerialTest, OpenWaitsForTheDeviceThenConfiguresAndPurges) {
    FakeJava java;
    auto device = std::make_shared<FakeFtDevice>();
    // Three false answers must cost exactly three pauses of 0.1, with none after the answer turns
    // true.
    device->reports_open_after = 3;
    java.manager->handles = {device};
    Serial serial(java);
    serial.port = 0;
    serial.baudrate = 115200;
    serial.open();
    EXPECT_EQ(java.pauses, (std::vector<double>{0.1, 0.1, 0.1}));
    // The whole log is compared, so an extra, lost or reordered call fails. The settings must come
    // before the two purges.
    EXPECT_EQ(device->calls, (std::vector<std::string>{"bitmode 0 0", "baud 115200", "data 8 0 0",
                                                       "flow 0 11 13", "purge 2", "purge 1"}));
    EXPECT_TRUE(serial.isOpen());
}

TEST(AndroidSerialTest, ADeviceThatNeverReportsOpenFailsAfterTheBound) {
    FakeJava java;
    auto device = std::make_shared<FakeFtDevice>();
    // Far more refusals than the wait can use up, so only the openwait limit can end it.
    device->reports_open_after = 1000;
    java.manager->handles = {device};
    Serial serial(java);
    serial.port = 0;
    serial.openwait = 0.5;
    EXPECT_THROW(serial.open(), std::runtime_error);
    // A limit of 0.5 in steps of 0.1 makes five pauses; six leaves room for rounding in the sum.
    EXPECT_LE(java.pauses.size(), 6u);
}

TEST(AndroidSerialTest, OpenStateAndItsFailures) {
    FakeJava java;
    Serial serial(java);
    EXPECT_FALSE(serial.isOpen());
    EXPECT_EQ(serial.read(0), "");  // without touching any device
    EXPECT_TRUE(serial.readbytes(0).empty());
    try {
        // With true as its argument, isOpen throws instead of answering false.
        serial.isOpen(true);
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Comm null");
    }
    serial.ftDev = std::make_shared<FakeFtDevice>();
    // ftDev is held as the base type, so it is cast back to reach the fake's flag. A device that
    // is present but closed must give a different message from no device at all.
    std::static_pointer_cast<FakeFtDevice>(serial.ftDev)->open = false;
    try {
        serial.inWaiting();
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Comm not open");
    }
}

TEST(AndroidSerialTest, ReadsWritesAndClose) {
    FakeJava java;
    auto device = std::make_shared<FakeFtDevice>();
    Serial serial(java);
    serial.ftDev = device;
    // -61 and -87 are the bytes 0xC3 and 0xA9 seen as signed values. inWaiting counts them, giving
    // 6, but the text from read has only the four others.
    device->rx = {'<', 'v', -61, -87, '\r', '\n'};
    EXPECT_EQ(serial.inWaiting(), 6);
    EXPECT_EQ(serial.read(6), "<v\r\n");  // negative Java bytes are dropped
    device->rx = {1, -2};
    // Raw reads keep negative values, and the result has the length asked for: two bytes arrived,
    // so the third element is 0.
    EXPECT_EQ(serial.readbytes(3), (std::vector<std::int8_t>{1, -2, 0}));
    serial.write("ver\n");
    serial.writebytes({1, 255});
    EXPECT_EQ(device->written, (std::vector<int>{'v', 'e', 'r', '\n', 1, 255}));
    serial.close();
    // The port lets go of its handle on close; the test's own pointer keeps the fake alive for the
    // check of its log.
    EXPECT_FALSE(serial.ftDev);
    EXPECT_EQ(device->calls.back(), "close");
}

TEST(AndroidSerialTest, DeviceFactsAreReadOnce) {
    FakeJava java;
    AndroidDevice device(java);
    const DeviceFacts& facts = device.facts();
    EXPECT_EQ(facts.manufacturer, "Fairphone");
    EXPECT_EQ(facts.model, "FP4");
    EXPECT_EQ(facts.sdk, 33);
    EXPECT_EQ(facts.codename, "REL");
    EXPECT_EQ(facts.release, "13");
    EXPECT_EQ(facts.androidid, "a1b2c3");
    EXPECT_TRUE(facts.unknownsources);
    device.facts();
    // Manufacturer and model make two build lookups, and the second facts() call must add none.
    EXPECT_EQ(java.fact_reads, 2);
}

}  // namespace
}  // namespace kelvo::android
