/*
 * Drives Ftd2xxSimulated, and the SerialFTD2xx and SerialComm links built on it, against a fake
 * simulator and a pseudo-terminal peer. The fixture plugs one chip into FakeSimControl, whose
 * registry file the library reads, and ties that chip to the peer's path. A test acts through a
 * link or the facade, then checks the far side: the fake chip's open flag, baud rate, purges and
 * bit modes, or the rewritten registry. Scripted peer replies must be set before the exchange that
 * triggers them.
 */
#include "serial/ftd2xx_simulated.h"

#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include "../support/temp_folder.h"
#include "fake_sim_control.h"
#include "pty_peer.h"
#include "serial/port_listing.h"
#include "serial/serial_comm.h"
#include "serial/serial_errors.h"
#include "serial/serial_ftd2xx.h"

namespace kelvo {
namespace {

using testing::FakeSimControl;
using testing::PtyPeer;

class Ftd2xxSimulatedTest : public ::testing::Test {
  protected:
    Ftd2xxSimulatedTest() { sim.plug("zqk2abcde", peer.path()); }
    ~Ftd2xxSimulatedTest() override { std::filesystem::remove_all(dir); }

    static std::filesystem::path make_dir() {
        auto dir = testing::make_temp_folder("kelvo-sim-ftdi-");
        if (dir.empty()) throw std::runtime_error("cannot make a temporary folder");
        return dir;
    }
    // Declaration order matters: registry is built from dir, sim from registry, and library reads
    // the same registry path.
    std::filesystem::path dir = make_dir();
    std::filesystem::path registry = dir / "ports.json";
    PtyPeer peer;
    FakeSimControl sim{registry};
    std::shared_ptr<Ftd2xxSimulated> library = std::make_shared<Ftd2xxSimulated>(registry.string());
};

// The chip is plugged as zqk2abcde but opened as zqk2ABCDE, so opening succeeds only if the serial
// is matched without regard to case.
TEST_F(Ftd2xxSimulatedTest, ListsTheSimulatorsChipsAndOpensThemIgnoringCase) {
    EXPECT_EQ(library->listDevices(), (std::vector<std::string>{"zqk2abcde"}));
    SerialFTD2xx link("zqk2ABCDE", 230400, library);
    link.opencomm();
    EXPECT_TRUE(link.isOpen());
    EXPECT_TRUE(sim.chip("zqk2abcde").open);
    EXPECT_EQ(sim.chip("zqk2abcde").baud, 230400);
    link.close();
    EXPECT_FALSE(sim.chip("zqk2abcde").open);
}

TEST_F(Ftd2xxSimulatedTest, ExchangeBytesGoThroughTheSensorsPty) {
    SerialFTD2xx link("zqk2ABCDE", 230400, library);
    peer.reply_after("ver\n", {{0.01, "<ver\r\n"}, {0.02, std::string("\xfe-ok-\r\n")}});
    EXPECT_EQ(link.pingpong("ver\n", 0, "<ver", "-ok-", 2.0), "<ver\r\n\xfe-ok-\r\n");
    EXPECT_GE(sim.chip("zqk2abcde").purges, 1);
}

TEST_F(Ftd2xxSimulatedTest, PinsReachTheSimulatedChip) {
    SerialFTD2xx link("zqk2ABCDE", 230400, library);
    // Outputs go to the high four bits and levels to the low four: pins 0, 1 and 3 give 0xB0, pin
    // 3 high adds 0x08, so the mask is 0xB8, or 184. Stopping first sends mask 0 in mode 32, then
    // mode 0.
    link.setBitMode({1, 1, 0, 1}, {0, 0, 0, 1});
    link.stopBitMode();
    EXPECT_EQ(Json(sim.chip("zqk2abcde").bitmodes).dump(),
              R"([{"mask":184,"mode":32},{"mask":0,"mode":32},{"mask":0,"mode":0}])");
    EXPECT_EQ(link.getBitMode(), 0x0F);
}

TEST_F(Ftd2xxSimulatedTest, FactoryProgrammingPersistsAndTheChipReturnsUnderItsNewSerial) {
    SerialFTD2xx link("zqk2ABCDE", 230400, library);
    link.writeEEPromDefault();
    link.setCbusPinMode();
    link.writeSerial("zqk2NEW01");
    link.updateEEPromCheckSum();
    const EEPromImage programmed = link.readEEProm();
    // The new serial shows only after the port cycle, which also drops the link's handle; the
    // image is read before it, while the chip is still open.
    link.cyclePort();
    EXPECT_FALSE(link.handle());

    EXPECT_EQ(library->listDevices(), (std::vector<std::string>{"zqk2NEW01"}));
    const auto ports = read_virtual_port_registry(registry.string());
    ASSERT_TRUE(ports && ports->ports.size() == 1u);
    EXPECT_EQ(ports->ports[0].ftdi, "zqk2NEW01");

    SerialFTD2xx reborn("zqk2NEW01", 230400, library);
    EXPECT_EQ(reborn.readEEProm(), programmed);
    EXPECT_EQ(programmed[127], eeprom_checksum(programmed));
    EXPECT_THROW(SerialFTD2xx("zqk2ABCDE", 230400, library).opencomm(), Ftd2xxError);
}

TEST_F(Ftd2xxSimulatedTest, AnUnpluggedChipIsNotOpenAndCannotBeOpened) {
    SerialFTD2xx link("zqk2ABCDE", 230400, library);
    link.opencomm();
    sim.unplug("zqk2abcde");
    EXPECT_FALSE(link.isOpen());
    try {
        link.opencomm();
        FAIL() << "opened an unplugged chip";
    } catch (const Ftd2xxError& error) {
        EXPECT_NE(std::string(error.what()).find("zqk2ABCDE"), std::string::npos);
    }
}

TEST_F(Ftd2xxSimulatedTest, FacadeOnLinuxUsesTheChipForPinsAndThePortForExchanges) {
    reset_FTD2xxSemaphore("linux");
    SerialComm comm(peer.path(), "zqk2ABCDE", 230400, SerialCommEnv{"linux", library});
    {
        // The context holds the chip until this block ends, so the exchange below must stay
        // outside it to get the port.
        auto context = comm.ftd2xxcontext();
        context->setBitMode({1, 1, 0, 0}, {0, 0, 0, 0});
        // While the chip is held, its serial port is busy.
        SerialSys port(peer.path(), 230400);
        EXPECT_THROW(port.opencomm(), SerialPortError);
    }
    peer.reply_after("ver\n", {{0.01, "<ver -ok-"}});
    EXPECT_EQ(comm.pingpong("ver\n", 0, "<ver", "-ok-", 2.0), "<ver -ok-");
    EXPECT_FALSE(sim.chip("zqk2abcde").open);
    EXPECT_TRUE(comm.serialcomm);
}

TEST_F(Ftd2xxSimulatedTest, AMissingChipIsADisconnectionOfTheFacade) {
    SerialComm comm(peer.path(), "zqk2ZZZZZ", 230400, SerialCommEnv{"linux", library});
    EXPECT_THROW(comm.setBitMode({1}, {0}), SerialCommDisconnected);
}

TEST(Ftd2xxSimulatedNoSimulatorTest, NoRegistryMeansNoChipsAndAGoneSimulatorMeansAnEmptyListing) {
    const auto dir = testing::make_temp_folder("kelvo-sim-gone-");
    ASSERT_FALSE(dir.empty());
    Ftd2xxSimulated unwritten((dir / "none.json").string());
    EXPECT_TRUE(unwritten.listDevices().empty());

    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is read.
    std::ofstream(dir / "ports.json") << R"({"control": "http://127.0.0.1:9", "ports": []})";
    Ftd2xxSimulated gone((dir / "ports.json").string());
    // listDevices reports the unreachable control address as an error, while GetSerialsFTDI turns
    // the same failure into an empty list.
    EXPECT_THROW(gone.listDevices(), Ftd2xxError);
    EXPECT_TRUE(GetSerialsFTDI(gone).empty());
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kelvo
