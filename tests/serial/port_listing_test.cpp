/*
 * Checks the port listings without hardware. GetSerialsCOMM turns the ports a lister returns into
 * JSON entries, and the tests pass it either a fixed table or a lister that also reads the
 * simulator's registry file; GetSerialsFTDI is run against a fake chip library instead. The
 * registry is found through an environment variable and the chip listing waits on a semaphore,
 * both shared by the whole process, so the tests that change them set them back at the end.
 */
#include "serial/port_listing.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/thread.h"
#include "fake_ftd2xx.h"
#include "serial/serial_comm.h"
#include "serial/virtual_ports.h"

namespace kelvo {
namespace {

using testing::FakeFtd2xxLibrary;

// Two of these four ports can give an entry: the first, with its serial and both ids, and the
// last, whose hardware id is spelled out in lower case to show that case does not matter.
std::vector<PortInfo> attached() {
    return {
        {"/dev/ttyUSB0", "FT230X Basic UART", usb_hardware_id(0x0403, 0x6001, "ZQK2ABCDE", "1-2"),
         0x0403, 0x6001},
        {"/dev/ttyS0", "n/a", "n/a", std::nullopt, std::nullopt},
        {"/dev/ttyACM0", "Kelvo3", usb_hardware_id(0x303A, 0x1001, ""), 0x303A, 0x1001},
        {"COM7", "USB Serial Port", "usb vid:pid=303a:1001 ser=k3-000123", 0x303A, 0x1001},
    };
}

TEST(GetSerialsCOMMTest, SerialFromTheHardwareIdWithTheUsbIds) {
    EXPECT_EQ(usb_hardware_id(0x0403, 0x6001, "ZQK2ABCDE", "1-2"),
              "USB VID:PID=0403:6001 SER=ZQK2ABCDE LOCATION=1-2");
    const Json entries = GetSerialsCOMM("darwin", attached);
    // The port without "SER=" in its hardware id and the one without USB ids give no entry.
    ASSERT_EQ(entries.size(), 2u);
    // The ids come out as decimal numbers: 0x6001 is 24577 and 0x0403 is 1027. Comparing the
    // dumped text also pins the order of the keys.
    EXPECT_EQ(entries[0].dump(),
              R"({"serial":"ZQK2ABCDE","port":"/dev/ttyUSB0","pid":24577,"vid":1027})");
    // The serial is taken from a lower-case "ser=" and keeps its own spelling.
    EXPECT_EQ(entries[1].dump(), R"({"serial":"k3-000123","port":"COM7","pid":4097,"vid":12346})");
}

TEST(GetSerialsCOMMTest, PlatformsWithoutThisListingGiveNothing) {
    // The platform name only switches the listing on or off: COM7 is listed under "linux" as well,
    // so the names of the ports are not checked against the platform.
    for (const char* platform : {"win32", "darwin", "linux"}) {
        EXPECT_EQ(GetSerialsCOMM(platform, attached).size(), 2u) << platform;
    }
    for (const char* platform : {"android", "ios"}) {
        EXPECT_TRUE(GetSerialsCOMM(platform, attached).empty()) << platform;
    }
}

TEST(GetSerialsCOMMTest, HardwareRegexFiltersIgnoringCase) {
    const Json ftdi = GetSerialsCOMM("linux", attached, "VID:PID=0403");
    ASSERT_EQ(ftdi.size(), 1u);
    EXPECT_EQ(ftdi[0]["port"], "/dev/ttyUSB0");
    // The pattern is in upper case and COM7's hardware id in lower case, yet it matches. ttyACM0
    // matches too but still gives no entry for want of a serial, so the count is one.
    EXPECT_EQ(GetSerialsCOMM("linux", attached, "VID:PID=303A:1001").size(), 1u);
}

TEST(GetSerialsCOMMTest, VerboseLogsTheRawListing) {
    const Logger logger("GetKelvoSerials");
    ::testing::internal::CaptureStdout();
    GetSerialsCOMM("linux", attached, std::nullopt, &logger, true);
    GetSerialsCOMM("linux", attached, std::nullopt, &logger, false);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // rfind with position 0 can match only at the start, so this is a test for the prefix.
    EXPECT_EQ(out.rfind("INFO | GetKelvoSerials:RAW:[", 0), 0u) << out;
    // ttyS0 never becomes an entry, so its name in the output shows that the log holds the listing
    // before any port is dropped.
    EXPECT_NE(out.find("/dev/ttyS0"), std::string::npos);
    EXPECT_EQ(out.find("RAW:", out.find("RAW:") + 1),
              std::string::npos);  // once: the second call is quiet
}

TEST(GetSerialsCOMMTest, AListerFailurePassesToTheCaller) {
    // GetSerialsFTDI answers a failed listing with an empty result; here the exception must come
    // through instead.
    const PortLister broken = []() -> std::vector<PortInfo> { throw std::runtime_error("lister"); };
    EXPECT_THROW(GetSerialsCOMM("linux", broken), std::runtime_error);
}

// Gives each test its own registry path and points the environment variable at it. Only the folder
// is created, so a test starts without a registry file until it calls write().
class VirtualPortsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test's name keep runs in parallel from sharing a folder.
        dir = std::filesystem::temp_directory_path() /
              ("kelvo-ports-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        path = (dir / "ports.json").string();
        ::setenv(kVirtualPortsVariable, path.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv(kVirtualPortsVariable);
        std::filesystem::remove_all(dir);
    }
    // Replaces the whole file. The temporary stream is closed at the end of the statement, so the
    // text is on file before the next read.
    void write(const std::string& text) { std::ofstream(path) << text; }

    std::filesystem::path dir;
    std::string path;
};

TEST_F(VirtualPortsTest, VirtualPortsAreListedFromTheRegistry) {
    write(R"({"control": "http://127.0.0.1:9", "ports": [
        {"port": "/dev/pts/77", "serial": "zqk2abcde1A", "vid": 1027, "pid": 24577,
         "description": "FT230X Basic UART", "ftdi": "zqk2abcde"},
        {"port": "/dev/pts/78", "serial": "k3-000001", "vid": 12346, "pid": 4097,
         "description": "Kelvo3"}]})");
    const auto registry = read_virtual_port_registry();
    ASSERT_TRUE(registry);
    EXPECT_EQ(registry->control, "http://127.0.0.1:9");
    ASSERT_EQ(registry->ports.size(), 2u);
    EXPECT_EQ(registry->ports[0].ftdi, "zqk2abcde");
    // The second port has no "ftdi" key, which reads as an empty optional rather than an error.
    EXPECT_FALSE(registry->ports[1].ftdi);

    // list_serial_ports also returns the ports of the machine running the test. Keeping only names
    // that start with "/dev/pts/7" makes the counts below independent of it.
    const PortLister virtual_only = [] {
        std::vector<PortInfo> all = list_serial_ports();
        std::erase_if(all, [](const PortInfo& p) { return p.device.rfind("/dev/pts/7", 0) != 0; });
        return all;
    };
    const Json entries = GetSerialsCOMM("linux", virtual_only);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].dump(),
              R"({"serial":"zqk2abcde1A","port":"/dev/pts/77","pid":24577,"vid":1027})");
    EXPECT_EQ(entries[1]["serial"], "k3-000001");

    // Re-read on every listing: an unplug shows at once.
    write(R"({"control": "http://127.0.0.1:9", "ports": []})");
    EXPECT_TRUE(GetSerialsCOMM("linux", virtual_only).empty());
}

// The system's ports are walked again only when a device node came or went; the simulator's
// ports are read on every call all the same.
TEST_F(VirtualPortsTest, SystemPortsAreWalkedAgainOnlyWhenTheNodeFolderChanged) {
    const std::filesystem::path nodes = dir / "dev";
    std::filesystem::create_directories(nodes);
    int walks = 0;
    ChangedPortListing listing(
        [&] {
            // The number of the walk becomes part of the port's name, so a listing tells which
            // walk it came from: ttyUSB1 after the first, ttyUSB2 after the second.
            ++walks;
            return std::vector<PortInfo>{{"/dev/ttyUSB" + std::to_string(walks), "n/a", "n/a"}};
        },
        nodes);
    write(R"({"ports": [{"port": "/dev/pts/77", "serial": "k3-000001"}]})");
    // One port from the walk and one from the registry. The next call returns ttyUSB1 again, so it
    // reused the first walk.
    EXPECT_EQ(listing.list().size(), 2u);
    EXPECT_EQ(listing.list()[0].device, "/dev/ttyUSB1");
    EXPECT_EQ(walks, 1);

    write(R"({"ports": []})");
    EXPECT_EQ(listing.list().size(), 1u) << "the simulator's unplug shows at once";

    // A node appears: its folder's time changes (set here, as two changes within the file
    // system's clock tick would not show).
    std::ofstream(nodes / "ttyUSB9") << "";
    std::filesystem::last_write_time(nodes, std::filesystem::last_write_time(nodes) +
                                                std::chrono::seconds(1));
    EXPECT_EQ(listing.list()[0].device, "/dev/ttyUSB2");
    EXPECT_EQ(walks, 2);

    // Without the folder, every call walks.
    ChangedPortListing unwatched(
        [&] {
            ++walks;
            return std::vector<PortInfo>{};
        },
        dir / "missing");
    unwatched.list();
    unwatched.list();
    // Two walks were counted before, and each of the two calls on the missing folder adds one.
    EXPECT_EQ(walks, 4);
}

TEST_F(VirtualPortsTest, NoRegistryFileYetMeansNoVirtualPorts) {
    EXPECT_FALSE(read_virtual_port_registry());
    write("{not json");
    // A file that exists but cannot be parsed is an error, unlike an absent one, so a damaged
    // registry is not mistaken for "no ports".
    EXPECT_THROW(read_virtual_port_registry(), std::runtime_error);
}

TEST(GetSerialsFTDITest, ListsChipsFilteredAndFailuresGiveNothing) {
    FakeFtd2xxLibrary library;
    EXPECT_TRUE(GetSerialsFTDI(library).empty());
    library.add("zqk2ABCDE");
    library.add("");
    library.add("FT9XYZ12");
    EXPECT_EQ(GetSerialsFTDI(library), (std::vector<std::string>{"zqk2ABCDE", "", "FT9XYZ12"}));
    // The pattern ignores case but is still anchored: "^ZQK" finds zqk2ABCDE and leaves FT9XYZ12
    // out.
    EXPECT_EQ(GetSerialsFTDI(library, "^ZQK"), (std::vector<std::string>{"zqk2ABCDE"}));
    library.fail_listing = true;
    EXPECT_TRUE(GetSerialsFTDI(library).empty());
    // Every permit is back, also after the listing that failed.
    EXPECT_EQ(FTD2xxSemaphore()->available(), FTD2xxSemaphore()->count());
}

TEST(GetSerialsFTDITest, WaitsWhileAChipContextHoldsTheOnlyPermit) {
    // The "darwin" semaphore has a single permit, so the acquire below leaves none for the
    // listing.
    reset_FTD2xxSemaphore("darwin");
    FakeFtd2xxLibrary library;
    library.add("zqk2ABCDE");
    auto semaphore = FTD2xxSemaphore();
    semaphore->acquire();
    std::vector<std::string> listed;
    auto lister = Thread::start([&] { listed = GetSerialsFTDI(library); });
    // A join that times out means the lister is still waiting. The result is read only after the
    // second join succeeds, when the thread no longer writes to it.
    EXPECT_FALSE(lister->join(0.2));
    semaphore->release();
    EXPECT_TRUE(lister->join(5.0));
    EXPECT_EQ(listed, (std::vector<std::string>{"zqk2ABCDE"}));
    reset_FTD2xxSemaphore("linux");
}

}  // namespace
}  // namespace kelvo
