// The links against the real simulator (tools/kelvo-sim, default world): port listing from
// its registry, the second-generation sensor over the system port and its FTDI chip, the
// first-generation link, EEPROM programming and re-enumeration, unplugging.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/json.h"
#include "serial/control_client.h"
#include "serial/eeprom.h"
#include "serial/port_listing.h"
#include "serial/serial_comm.h"
#include "serial/serial_errors.h"
#include "serial/serial_ftd2xx_kelvo1.h"
#include "serial/virtual_ports.h"

// POSIX leaves this declaration to the program; it passes the test's environment on to the
// simulator.
extern char** environ;

namespace kelvo {
namespace {

// kelvo-sim in a folder of its own, from its ready line until the object ends.
class SimProcess {
  public:
    // Starts the program with its standard output on a pipe, then waits for one line of JSON, from
    // which registry() and control() take their values. Throws if a step fails or the line is not
    // an object.
    SimProcess() {
        // mkdtemp writes the final name into this array, so it cannot be a string literal.
        char pattern[] = "/tmp/kelvo-serial-sim-XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
        dir_ = pattern;
        int out[2];
        // Close-on-exec keeps the pipe's own descriptors out of the child; the copy made on its
        // standard output lacks the flag and survives.
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        // posix_spawn takes writable char pointers, hence named strings that outlive the call.
        std::string exe = KELVO_SIM_EXECUTABLE, dir_flag = "--dir";
        char* argv[] = {exe.data(), dir_flag.data(), dir_.data(), nullptr};
        const int spawned = ::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, environ);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (spawned != 0) throw std::runtime_error("kelvo-sim did not start");
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (line.find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd ready{out[0], POLLIN, 0};
            // Short waits let the loop look at the deadline; a timeout or an interrupted poll just
            // tries again.
            if (::poll(&ready, 1, 100) <= 0) continue;
            char buffer[512];
            const ssize_t got = ::read(out[0], buffer, sizeof buffer);
            // The parent has closed its write end, so a child that exits early gives end of file
            // here at once, not a 30-second wait.
            if (got <= 0) break;
            line.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(out[0]);
        // With exceptions turned off, bad or empty text parses to a discarded value, which the
        // object check below catches.
        ready_ = Json::parse(line.substr(0, line.find('\n')), nullptr, false);
        if (!ready_.is_object()) throw std::runtime_error("kelvo-sim ready line: " + line);
    }
    ~SimProcess() {
        ::kill(pid_, SIGTERM);
        // The process must be reaped before its folder is removed, so that it cannot write there
        // meanwhile.
        int status = 0;
        ::waitpid(pid_, &status, 0);
        std::filesystem::remove_all(dir_);
    }
    std::string registry() const { return ready_.at("registry"); }
    std::string control() const { return ready_.at("control"); }
    // Reads the registry anew, so a chip that came back under another serial is found. Returns an
    // empty string when nothing matches or the registry cannot be read.
    std::string port_of(const std::string& id) const {
        const auto ports = read_virtual_port_registry(registry());
        for (const VirtualPort& port : ports ? ports->ports : std::vector<VirtualPort>{}) {
            // A port's serial has a letter after the chip's, as in zqk2A7K3QA for zqk2A7K3Q, so a
            // prefix is enough.
            if (port.serial.rfind(id, 0) == 0 || (port.ftdi && *port.ftdi == id)) return port.port;
        }
        return {};
    }

  private:
    std::string dir_;
    pid_t pid_ = -1;
    Json ready_;
};

constexpr const char* kKelvo2 = "zqk2A7K3Q";
constexpr const char* kKelvo1 = "zqk1F4R7T";

class KelvoSimLinkTest : public ::testing::Test {
  protected:
    // The variable leads the listings, and the links given no library, to this test's simulator,
    // so it must be set before they are used.
    void SetUp() override {
        ::setenv(kVirtualPortsVariable, sim.registry().c_str(), 1);
        reset_FTD2xxSemaphore("linux");
    }
    void TearDown() override { ::unsetenv(kVirtualPortsVariable); }

    // Waits (up to 5 s) until the registry says what `holds` wants.
    template <typename Holds>
    bool registry_until(Holds holds) {
        for (int k = 0; k < 100; ++k) {
            const auto ports = read_virtual_port_registry(sim.registry());
            // A registry that cannot be read counts as not ready yet.
            if (ports && holds(*ports)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // One process per test, so a chip unplugged or renamed in one test is whole in the next.
    SimProcess sim;
};

TEST_F(KelvoSimLinkTest, ListingsShowTheSimulatorsSensors) {
    const Json comm = GetSerialsCOMM("linux", list_serial_ports);
    const std::string kelvo2_port = sim.port_of(kKelvo2);
    bool found = false;
    for (const Json& entry : comm) {
        if (entry["serial"] == std::string(kKelvo2) + "A") {
            EXPECT_EQ(entry.dump(), Json({{"serial", std::string(kKelvo2) + "A"},
                                          {"port", kelvo2_port},
                                          {"pid", 24577},
                                          {"vid", 1027}})
                                        .dump());
            found = true;
        }
    }
    EXPECT_TRUE(found) << comm.dump();
    const std::vector<std::string> chips = GetSerialsFTDI();
    EXPECT_NE(std::find(chips.begin(), chips.end(), kKelvo2), chips.end());
    EXPECT_NE(std::find(chips.begin(), chips.end(), kKelvo1), chips.end());
}

TEST_F(KelvoSimLinkTest, AResetPulseSilencesTheSensorUntilReleased) {
    SerialComm comm(sim.port_of(kKelvo2), kKelvo2, 230400, SerialCommEnv{"linux", nullptr});
    EXPECT_NE(comm.pingpong("\nver\n", 0, "[<@]ver", "-ok-", 2.0).find("kelvo2 serial:"),
              std::string::npos);

    comm.setBitMode({1, 1, 0, 1}, {0, 0, 0, 0});  // CBUS3 low: held in reset
    EXPECT_THROW(comm.pingpong("ver\n", 0, "[<@]ver", "-ok-", 0.3), std::runtime_error);
    comm.setBitMode({1, 1, 0, 1}, {0, 0, 0, 1});  // released: it restarts
    // Drops pin 3 from the outputs once it has been released high.
    comm.setBitMode({1, 1, 0, 0}, {0, 0, 0, 0});
    std::string reply;
    // The sensor may miss requests while it starts, so up to ten are sent, each with a one-second
    // limit.
    for (int attempt = 0; attempt < 10 && reply.empty(); ++attempt) {
        try {
            reply = comm.pingpong("ver\n", 0, "[<@]ver", "-ok-", 1.0);
        } catch (const std::runtime_error&) {
            // still starting
        }
    }
    EXPECT_NE(reply.find("kelvo2 serial:"), std::string::npos);
}

TEST_F(KelvoSimLinkTest, OnMacOSTheTwoPathsAlternate) {
    reset_FTD2xxSemaphore("darwin");
    SerialComm comm(sim.port_of(kKelvo2), kKelvo2, 230400, SerialCommEnv{"darwin", nullptr});
    for (int round = 0; round < 2; ++round) {
        EXPECT_NE(comm.pingpong("ver\n", 0, "[<@]ver", "-ok-", 2.0).find("-ok-"),
                  std::string::npos);
        comm.setBitMode({1, 1, 0, 0}, {0, 0, 0, 0});
        // The chip link is gone after the call, which frees the port for the next round's
        // exchange.
        EXPECT_FALSE(comm.serialftd2xx);
    }
}

TEST_F(KelvoSimLinkTest, TheChipsEEPromHoldsItsSerialAndAValidChecksum) {
    SerialComm comm(sim.port_of(kKelvo2), kKelvo2, 230400, SerialCommEnv{"linux", nullptr});
    auto context = comm.ftd2xxcontext();
    const EEPromImage words = context->readEEProm();
    std::string serial;
    for (int k = 0; k < kEEPromSerialLength; ++k)
        serial.push_back(static_cast<char>(words[98 + k]));
    EXPECT_EQ(serial, kKelvo2);
    EXPECT_EQ(words[127], eeprom_checksum(words));
    // calcEEPromCheckSum gives the swizzled form of the stored word, so the two cannot be compared
    // directly.
    EXPECT_EQ(context->calcEEPromCheckSum(), swizzle(words[127]));
}

TEST_F(KelvoSimLinkTest, FactoryProgrammingBringsTheChipBackUnderItsNewSerial) {
    SerialComm comm(sim.port_of(kKelvo2), kKelvo2, 230400, SerialCommEnv{"linux", nullptr});
    {
        // This block releases the chip before a second link opens it under the new serial.
        auto context = comm.ftd2xxcontext();
        context->writeEEPromDefault();
        context->setCbusPinMode();
        context->writeSerial("zqk2NEW01");
        context->updateEEPromCheckSum();
        context->cyclePort();
    }
    // The simulator updates its registry in its own process, so the new entry has to be waited
    // for.
    EXPECT_TRUE(registry_until([](const VirtualPortRegistry& ports) {
        for (const auto& port : ports.ports) {
            if (port.ftdi == "zqk2NEW01" && port.serial == "zqk2NEW01A") return true;
        }
        return false;
    }));
    const std::vector<std::string> chips = GetSerialsFTDI();
    EXPECT_NE(std::find(chips.begin(), chips.end(), "zqk2NEW01"), chips.end());
    EXPECT_EQ(std::find(chips.begin(), chips.end(), kKelvo2), chips.end());

    SerialComm reborn(sim.port_of("zqk2NEW01"), "zqk2NEW01", 230400,
                      SerialCommEnv{"linux", nullptr});
    auto context = reborn.ftd2xxcontext();
    EEPromImage expected = default_eeprom_image();
    for (int k = 0; k < kEEPromSerialLength; ++k)
        expected[98 + k] = static_cast<unsigned char>("zqk2NEW01"[k]);
    // The checksum comes last, since it must cover the new serial. Equality also means that
    // setCbusPinMode left no word different from the default image.
    expected[127] = eeprom_checksum(expected);
    EXPECT_EQ(context->readEEProm(), expected);
}

TEST_F(KelvoSimLinkTest, FirstGenerationLinkOverTheChip) {
    SerialFTD2xxKelvo1 link;
    link.opencomm(kKelvo1, 115200);
    const std::string reply = link.pingpong("\nver\n", 0.01, "[<@]ver", "-ok-", 2.0);
    // The sensor reports its own serial here, not the chip's.
    EXPECT_NE(reply.find("serial:1100231"), std::string::npos) << reply;
    link.close();
    EXPECT_FALSE(link.isOpen());
}

TEST_F(KelvoSimLinkTest, AnUnpluggedSensorIsADisconnection) {
    SerialComm comm(sim.port_of(kKelvo2), kKelvo2, 230400, SerialCommEnv{"linux", nullptr});
    EXPECT_NO_THROW(comm.pingpong("ver\n", 0, "[<@]ver", "-ok-", 2.0));
    ControlClient(sim.control()).post("/sensors/kelvo2/unplug");
    // The port was already open, so the exchange itself fails with SerialPortError. After close()
    // the next exchange has to open the port again, and that failure is reported as a
    // disconnection.
    EXPECT_THROW(comm.pingpong("ver\n", 0, "[<@]ver", "-ok-", 2.0), SerialPortError);
    EXPECT_THROW(comm.setBitMode({1}, {0}), SerialCommDisconnected);
    comm.close();
    EXPECT_THROW(comm.pingpong("ver\n", 0, "[<@]ver", "-ok-", 2.0), SerialCommDisconnected);
}

}  // namespace
}  // namespace kelvo
