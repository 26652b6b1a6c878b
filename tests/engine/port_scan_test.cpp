#include "engine/port_scan.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "core/build_config.h"
#include "serial/held_ftdi_chips.h"

namespace kelvo {
namespace {

constexpr int FTDI_VID = 0x0403;
constexpr int FTDI_PID = 0x6001;

CommPort ftdi_port(const std::string& port, const std::string& serial) {
    return {port, serial, FTDI_VID, FTDI_PID};
}
CommPort kelvo3_port(const std::string& port, const std::string& serial, int pid = 0x8000) {
    return {port, serial, KELVO3_VID, pid};
}

// Port listers whose answers a test changes between scans.
struct FakeListers {
    std::vector<CommPort> comm;
    std::vector<std::string> ftdi;
    int ftdi_calls = 0;
    PortListers listers() {
        return {[this] { return comm; },
                [this] {
                    ++ftdi_calls;
                    return ftdi;
                }};
    }
};

struct Expected {
    std::string commport;
    std::optional<std::string> ftd2xx;
};

std::vector<Expected> summary(const std::vector<PortRecord>& records) {
    std::vector<Expected> out;
    for (const PortRecord& r : records) out.push_back({r.commport, r.ftd2xx});
    return out;
}

bool operator==(const Expected& a, const Expected& b) {
    return a.commport == b.commport && a.ftd2xx == b.ftd2xx;
}
void PrintTo(const Expected& e, std::ostream* os) {
    *os << e.commport << "/" << e.ftd2xx.value_or("None");
}

class PortScanTest : public ::testing::Test {
  protected:
    void TearDown() override { reset_buildconfig(); }
};

TEST_F(PortScanTest, DerivedFtdiSerials) {
    EXPECT_EQ(derive_ftdi_serials(
                  {"ZQK2ABCDE123", "xxzqkxabcdeyy", "zqk9abcde", "ZqKpa1b2c", "short zqk2abc"}),
              (std::vector<std::string>{"zqk2ABCDE", "zqkxABCDE", "zqkpA1B2C"}));
}

TEST_F(PortScanTest, RecordsPerPlatform) {
    struct Case {
        std::string platform;
        bool inventorymode;
        std::vector<CommPort> comm;
        std::vector<std::string> ftdi;
        std::vector<Expected> expected;
        bool ftdi_listed;
    };
    const std::vector<Case> cases{
        // macOS and Linux derive the FTDI serial from the port's serial number.
        {"macosx",
         false,
         {ftdi_port("/dev/cu.usbserial-1", "ZQK2ABCDE123")},
         {"ignored"},
         {{"/dev/cu.usbserial-1", "zqk2ABCDE"}},
         false},
        {"linux",
         false,
         {ftdi_port("/dev/ttyUSB0", "zqk1vwxyz9")},
         {},
         {{"/dev/ttyUSB0", "zqk1VWXYZ"}},
         false},
        // In inventory mode macOS asks the FTDI listing instead.
        {"macosx",
         true,
         {ftdi_port("/dev/cu.usbserial-1", "FT12345678A")},
         {"FT12345678"},
         {{"/dev/cu.usbserial-1", "FT12345678"}},
         true},
        // Windows matches the FTDI listing as a prefix, ignoring case; empty serials are dropped.
        {"win",
         false,
         {ftdi_port("COM5", "ZQK2ABCDEA")},
         {"", "zqk2abcde"},
         {{"COM5", "zqk2abcde"}},
         true},
        // ... and the last matching FTDI serial wins.
        {"win",
         false,
         {ftdi_port("COM5", "ZQK2ABCDEA")},
         {"ZQK2ABCDE", "ZQK2"},
         {{"COM5", "ZQK2"}},
         true},
        {"win",
         false,
         {ftdi_port("COM5", "ZQK2ABCDEA")},
         {"ZQK2", "ZQK2ABCDE"},
         {{"COM5", "ZQK2ABCDE"}},
         true},
        // A serial from a device is compared literally, never used as a pattern.
        {"win",
         false,
         {ftdi_port("COM5", "ZQK(2ABCDE"), ftdi_port("COM6", "ZQKX2")},
         {"ZQK(2", "ZQK.2"},
         {{"COM5", "ZQK(2"}},
         true},
        // Third generation and gateway need no FTDI chip; their port name is their id.
        {"win",
         false,
         {kelvo3_port("COM7", "F412FA000001"), kelvo3_port("COM8", "F412FA000002", 0x8002)},
         {},
         {{"COM7", std::nullopt}, {"COM8", std::nullopt}},
         true},
        {"android",
         false,
         {kelvo3_port("ttyACM0", "F4"), ftdi_port("ttyUSB0", "ZQK2ABCDE1")},
         {"ZQK2ABCDE"},
         {{"ttyACM0", std::nullopt}},
         false},
        // A 0x303A port with another product id is no sensor.
        {"macosx", false, {kelvo3_port("/dev/cu.x", "F4", 0x1001)}, {}, {}, false},
        // Ports in listing order; a second port with the same serial repeats the first's record.
        {"macosx",
         false,
         {ftdi_port("/dev/b", "ZQK2BBBBB1"), ftdi_port("/dev/a", "ZQK2AAAAA1"),
          ftdi_port("/dev/c", "ZQK2BBBBB1")},
         {},
         {{"/dev/b", "zqk2BBBBB"}, {"/dev/a", "zqk2AAAAA"}, {"/dev/b", "zqk2BBBBB"}},
         false},
    };
    for (const Case& c : cases) {
        BuildConfig config = buildconfig();
        config.inventorymode = c.inventorymode;
        set_buildconfig(config);
        FakeListers fake{c.comm, c.ftdi};
        PortScanner scanner(fake.listers(), c.platform);
        EXPECT_EQ(summary(scanner.GetKelvoSerials()), c.expected)
            << c.platform << " " << c.comm.front().serial;
        EXPECT_EQ(fake.ftdi_calls > 0, c.ftdi_listed) << c.platform << " " << c.comm.front().serial;
    }
}

TEST_F(PortScanTest, AnUnmatchedSerialIsTriedAgainAndAMatchStaysForGood) {
    FakeListers fake{{ftdi_port("COM5", "ZQK2ABCDEA")}, {}};
    PortScanner scanner(fake.listers(), "win");
    EXPECT_TRUE(scanner.GetKelvoSerials().empty());
    EXPECT_TRUE(scanner.portserialmap().empty());

    fake.ftdi = {"ZQK2ABCDE"};
    ASSERT_EQ(scanner.GetKelvoSerials().size(), 1u);
    fake.ftdi = {};  // the FTDI listing misses the chip once: the mapping holds
    const auto records = scanner.GetKelvoSerials();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].portid(), "ZQK2ABCDE");
    EXPECT_EQ(records[0].commserial, "ZQK2ABCDEA");
    EXPECT_EQ(records[0].vid, FTDI_VID);
    EXPECT_EQ(records[0].pid, FTDI_PID);
    EXPECT_EQ(scanner.portserialmap(),
              (std::map<std::string, std::optional<std::string>>{{"ZQK2ABCDEA", "ZQK2ABCDE"}}));
}

TEST_F(PortScanTest, AChipHeldThroughD2xxStaysListedWhileItsPortIsHidden) {
    reset_held_ftdi_chips();
    FakeListers fake{{ftdi_port("/dev/ttyUSB0", "zqk1ABCDEA")}, {}};
    PortScanner scanner(fake.listers(), "linux");
    ASSERT_EQ(summary(scanner.GetKelvoSerials()),
              (std::vector<Expected>{{"/dev/ttyUSB0", "zqk1ABCDE"}}));

    // The driver lets go of the chip while this process holds it: its port vanishes.
    fake.comm = {};
    hold_ftdi_chip("ZQK1abcde");
    EXPECT_EQ(summary(scanner.GetKelvoSerials()),
              (std::vector<Expected>{{"/dev/ttyUSB0", "zqk1ABCDE"}}));
    EXPECT_EQ(summary(scanner.GetKelvoSerials()),
              (std::vector<Expected>{{"/dev/ttyUSB0", "zqk1ABCDE"}}));

    // Just released: kept while the driver attaches again.
    release_ftdi_chip("zqk1ABCDE");
    EXPECT_EQ(summary(scanner.GetKelvoSerials()),
              (std::vector<Expected>{{"/dev/ttyUSB0", "zqk1ABCDE"}}));

    // Released long enough ago and still not listed: gone.
    set_ftdi_release_grace(0);
    EXPECT_TRUE(scanner.GetKelvoSerials().empty());
    hold_ftdi_chip("zqk1ABCDE");
    EXPECT_TRUE(scanner.GetKelvoSerials().empty());  // never seen since: nothing to keep
    reset_held_ftdi_chips();
}

TEST_F(PortScanTest, AListerFailurePassesToTheCaller) {
    PortScanner scanner(
        {[]() -> std::vector<CommPort> { throw std::runtime_error("sp_list_ports failed"); }, {}},
        "linux");
    EXPECT_THROW(scanner.GetKelvoSerials(), std::runtime_error);
}

}  // namespace
}  // namespace kelvo
