/*
 * Checks how SerialComm moves one link between the system port, played by a pseudo-terminal, and
 * the chip, played by a fake library. The link opens a side when it is first needed and closes the
 * other, and the platform name decides which side an exchange takes and when the chip is closed,
 * so the fixture's tests run once per platform name. Chip operations run in a context that holds a
 * permit of a process-wide semaphore, which is sized anew before each of these tests and set back
 * after it.
 */
#include "serial/serial_comm.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/build_config.h"
#include "core/thread.h"
#include "fake_ftd2xx.h"
#include "pty_peer.h"
#include "serial/held_ftdi_chips.h"
#include "serial/port_listing.h"
#include "serial/serial_errors.h"

namespace kelvo {
namespace {

using testing::FakeChip;
using testing::FakeFtd2xxLibrary;
using testing::PtyPeer;

constexpr const char* kChip = "zqk2ABCDE";

// The parameter is the platform the link is told it runs on; TearDown goes back to the semaphore
// size of the real one. The library is declared before the chip because the chip's initializer
// adds to it.
class SerialCommTest : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override { reset_FTD2xxSemaphore(platform()); }
    void TearDown() override { reset_FTD2xxSemaphore(sysplatform()); }
    std::string platform() const { return GetParam(); }
    std::unique_ptr<SerialComm> facade() {
        return std::make_unique<SerialComm>(peer.path(), kChip, 230400,
                                            SerialCommEnv{platform(), library});
    }

    PtyPeer peer;
    std::shared_ptr<FakeFtd2xxLibrary> library = std::make_shared<FakeFtd2xxLibrary>();
    std::shared_ptr<FakeChip> chip = library->add(kChip);
};

TEST_P(SerialCommTest, OpensNothingUntilFirstUse) {
    auto comm = facade();
    // The explicit open leaves both sides closed; the first write is what opens the system port.
    comm->opencomm();
    EXPECT_FALSE(comm->isOpen());
    EXPECT_EQ(chip->opens, 0);
    comm->writeChars("x");
    EXPECT_TRUE(comm->isOpen());
    EXPECT_EQ(peer.read_until("x"), "x");
}

TEST_P(SerialCommTest, ExchangeAfterAChipOperationTakesThePlatformsPath) {
    auto comm = facade();
    chip->onwrite = testing::replies("ver\n", "<ver over the chip -ok-");
    // The two sides answer with different texts, so the reply shows which one was used. On win32
    // no command reaches the port, and a scripted reply would keep its thread waiting for the
    // trigger until its timeout.
    if (platform() != "win32") peer.reply_after("ver\n", {{0.01, "<ver over the port -ok-"}});

    comm->setBitMode({1, 1, 0, 0}, {0, 0, 0, 0});
    ASSERT_EQ(chip->bitmodes.size(), 1u);
    // The first list fills the high four bits, lowest first, and the second the low four: (1 + 2)
    // * 16 + 0 = 48.
    EXPECT_EQ(chip->bitmodes[0].first, 48);
    const std::string reply = comm->pingpong("ver\n", 0, "<ver", "-ok-", 2.0);

    if (platform() == "win32") {
        // The context left the chip open, and the exchange uses it.
        EXPECT_EQ(reply, "<ver over the chip -ok-");
        EXPECT_TRUE(comm->serialftd2xx);
        EXPECT_FALSE(comm->serialcomm);
        EXPECT_EQ(chip->closes, 0);
        EXPECT_EQ(peer.drain(), "");
    } else {
        // The chip is closed and the system port opened again for the exchange.
        EXPECT_EQ(reply, "<ver over the port -ok-");
        EXPECT_EQ(peer.triggered(), "ver\n");
        EXPECT_TRUE(comm->serialcomm);
        EXPECT_FALSE(comm->serialftd2xx);
        EXPECT_EQ(chip->closes, 1);
        EXPECT_TRUE(chip->writes.empty());
    }
    // The single open is the one made by setBitMode; the exchange added none on either path.
    EXPECT_EQ(chip->opens, 1);
}

TEST_P(SerialCommTest, TheContextClosesTheChipOnlyOnMacOS) {
    auto comm = facade();
    comm->writeChars("x");  // system port open
    {
        auto context = comm->ftd2xxcontext();
        EXPECT_TRUE(comm->ftd2xx_is_incontext);
        EXPECT_FALSE(comm->serialcomm);  // the chip and its port are never open together
        // The context holds exactly one permit for as long as it lives.
        EXPECT_EQ(FTD2xxSemaphore()->available(), FTD2xxSemaphore()->count() - 1);
    }
    EXPECT_FALSE(comm->ftd2xx_is_incontext);
    EXPECT_EQ(FTD2xxSemaphore()->available(), FTD2xxSemaphore()->count());
    // Leaving the context always gives the permit back, but the chip stays open on win32 and linux
    // for the next use.
    EXPECT_EQ(static_cast<bool>(comm->serialftd2xx), platform() != "darwin");
}

TEST_P(SerialCommTest, ANestedChipOperationDoesNotWaitOnTheSemaphore) {
    reset_FTD2xxSemaphore("darwin");  // one permit: a second acquire would block
    auto comm = facade();
    std::atomic<bool> done{false};
    auto worker = Thread::start([&] {
        // The outer context holds the only permit. The setBitMode calls below must notice that
        // this link is already in a context and work within it, or they would wait for a permit
        // that their own thread holds.
        auto context = comm->ftd2xxcontext();
        comm->setBitMode({1, 1, 0, 1}, {0, 0, 0, 0});
        comm->setBitMode({1, 1, 0, 1}, {0, 0, 0, 1});
        done = true;
    });
    const bool ended = worker->join(5.0);
    if (!ended) worker->terminate();  // unblock the semaphore wait before failing
    ASSERT_TRUE(ended);
    EXPECT_TRUE(done);
    // Bits 0, 1 and 3 give 11, so the first mask is 11 * 16 = 176; setting the last item of the
    // second list adds 8, which makes 184.
    EXPECT_EQ(chip->bitmodes, (std::vector<std::pair<int, int>>{{176, 0x20}, {184, 0x20}}));
    EXPECT_EQ(chip->opens, 1);
    EXPECT_EQ(FTD2xxSemaphore()->available(), 1);
}

TEST_P(SerialCommTest, AFailureInsideTheContextStillReleasesEverything) {
    auto comm = facade();
    // Unwinding destroys the context before the exception leaves the block, and the exception
    // arrives with its own type.
    EXPECT_THROW(
        {
            auto context = comm->ftd2xxcontext();
            throw std::logic_error("inside");
        },
        std::logic_error);
    EXPECT_FALSE(comm->ftd2xx_is_incontext);
    EXPECT_EQ(FTD2xxSemaphore()->available(), FTD2xxSemaphore()->count());
}

TEST_P(SerialCommTest, PathsThatCannotOpenAreDisconnections) {
    chip->present = false;
    auto comm = facade();
    EXPECT_THROW(comm->setBitMode({1}, {0}), SerialCommDisconnected);
    // The permit was taken for an open that then failed, so it must be returned on that path too,
    // or later chip operations would run out of permits.
    EXPECT_EQ(FTD2xxSemaphore()->available(), FTD2xxSemaphore()->count());
    EXPECT_FALSE(comm->ftd2xx_is_incontext);

    SerialComm gone("/dev/kelvo-no-such-port", kChip, 230400, SerialCommEnv{platform(), library});
    EXPECT_THROW(gone.pingpong("ver\n", 0, "<ver", "-ok-", 0.1), SerialCommDisconnected);
    EXPECT_FALSE(gone.serialcomm);
    EXPECT_THROW(gone.writeChars("x"), SerialCommDisconnected);  // tried again, still gone
}

TEST_P(SerialCommTest, ABusyPortIsADisconnectionThatSaysWhy) {
    // A second link takes the same terminal first and keeps it until the test ends.
    SerialSys holder(peer.path(), 230400);
    holder.opencomm();
    auto comm = facade();
    try {
        comm->writeChars("x");
        FAIL() << "opened a held port";
    } catch (const SerialCommDisconnected& error) {
        EXPECT_NE(std::string(error.what()).find("in use by another program"), std::string::npos);
    }
}

TEST_P(SerialCommTest, APortTheUserMayNotOpenIsAPermissionDenial) {
    // A port only its owner may open; root opens everything, so the open runs as user
    // "nobody" in a child process then. Exit codes: 0 denied, 1 another error, 3 opened.
    char path[] = "/tmp/kelvo-port-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // Root's child gives up its rights, so a file for its owner alone is closed to it. An ordinary
    // user owns the file and could still open it with 0600, so all permission bits are removed
    // then.
    ASSERT_EQ(::chmod(path, ::geteuid() == 0 ? 0600 : 0000), 0);
    const auto open_as_user = [&](const std::string& port) {
        const pid_t child = ::fork();
        if (child == 0) {
            // The group has to be changed first, since after setuid the process may no longer do
            // so. Exit code 2 means that dropping the rights failed.
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
            SerialComm comm(port, kChip, 230400, SerialCommEnv{platform(), library});
            // The outcomes below leave through _exit, which runs no destructors or exit handlers,
            // so the child does not tear down its copy of the fixture or go on with the tests.
            // Code 4 is a denial whose message does not name the port.
            try {
                comm.switchtoComm();
                ::_exit(3);
            } catch (const SerialCommPermissionDenied& error) {
                ::_exit(std::string(error.what()).find(port) != std::string::npos ? 0 : 4);
            } catch (const SerialCommDisconnected&) {
                ::_exit(1);
            }
        }
        int result = -1;
        ::waitpid(child, &result, 0);
        // A child ended by a signal gives -1, which matches none of the expected codes.
        return WIFEXITED(result) ? WEXITSTATUS(result) : -1;
    };
    EXPECT_EQ(open_as_user(path), 0);
    EXPECT_EQ(open_as_user("/dev/kelvo-no-such-port"), 1) << "a missing port is not a denial";
    ::unlink(path);
}

TEST_P(SerialCommTest, HcRunsInAContextAndReturnsTheText) {
    auto comm = facade();
    EXPECT_EQ(comm->hc(7).size(), 7u);
    // Nothing was called on the link before, so the call opened the chip by itself.
    EXPECT_EQ(chip->opens, 1);
}

// Discovery keeps a sensor while our link holds its chip: held from the open until the link
// lets go, and not after a failed open.
TEST_P(SerialCommTest, TheChipCountsAsHeldWhileTheLinkHasIt) {
    reset_held_ftdi_chips();
    // With no grace a chip stops counting as held as soon as the link lets go, so the checks below
    // need no waiting.
    set_ftdi_release_grace(0);
    auto comm = facade();
    comm->setBitMode({1, 1, 0, 0}, {0, 0, 0, 0});
    // The lookup ignores case: the link was given "zqk2ABCDE".
    EXPECT_EQ(is_ftdi_chip_held("ZQK2abcde"), platform() != "darwin");  // macOS closes at once
    comm->writeChars("x");                                              // back to the system port
    // On linux this write closes the chip and opens the port. On win32 it goes through the chip,
    // which therefore stays held until the link is destroyed.
    EXPECT_EQ(is_ftdi_chip_held(kChip), platform() == "win32");
    comm.reset();
    EXPECT_FALSE(is_ftdi_chip_held(kChip));

    reset_held_ftdi_chips();  // the release grace counts after a link let go, not a failed open
    chip->present = false;
    auto failing = facade();
    EXPECT_THROW(failing->setBitMode({1}, {0}), SerialCommDisconnected);
    EXPECT_FALSE(is_ftdi_chip_held(kChip));
    reset_held_ftdi_chips();
}

// After the chip enumerated again its port may have another name: the system port is opened
// under the name the listing gives for the chip's serial.
TEST_P(SerialCommTest, TheSystemPortIsOpenedUnderItsCurrentName) {
    std::vector<std::string> asked;
    SerialCommEnv env{platform(), library};
    env.find_commport = [&](const std::string& ftdiserial) -> std::optional<std::string> {
        asked.push_back(ftdiserial);
        return peer.path();
    };
    SerialComm comm("/dev/kelvo-old-name", kChip, 230400, env);
    // No chip is open yet, so this write needs the system port on win32 as well. The name given to
    // the constructor does not exist, so the write can succeed only through the name that the
    // lookup returned.
    comm.writeChars("x");
    EXPECT_EQ(peer.read_until("x"), "x");
    EXPECT_EQ(comm.commport, peer.path());
    // One lookup, made with the chip's serial and not with the old port name.
    EXPECT_EQ(asked, std::vector<std::string>{kChip});
}

TEST(FindCommportOfFtdiTest, MatchesTheUsbSerialThatStartsWithTheChipsSerial) {
    const Json ports = Json::array({Json{{"port", "/dev/ttyACM0"}, {"serial", "F4E1"}},
                                    Json{{"port", "/dev/ttyUSB3"}, {"serial", "ZQK2ABCDEA"}}});
    // The port's serial is the chip's with one more character, and the case differs. A change in
    // the chip's last character, as in the next line, ends the match.
    EXPECT_EQ(FindCommportOfFtdi(ports, "zqk2ABCDE"), "/dev/ttyUSB3");
    EXPECT_EQ(FindCommportOfFtdi(ports, "zqk2ABCDF"), std::nullopt);
    EXPECT_EQ(FindCommportOfFtdi(ports, ""), std::nullopt);
}

// These are only names handed to the link, so all three variants run on whatever system builds the
// tests.
INSTANTIATE_TEST_SUITE_P(Platforms, SerialCommTest, ::testing::Values("win32", "darwin", "linux"));

TEST(FTD2xxSemaphoreTest, SizePerPlatform) {
    EXPECT_EQ(ftd2xx_semaphore_count("darwin"), 1);
    EXPECT_EQ(ftd2xx_semaphore_count("win32"), 5);
    EXPECT_EQ(ftd2xx_semaphore_count("linux"), 5);
}

TEST(FTD2xxSemaphoreTest, ReleasingAFreePermitIsAnError) {
    reset_FTD2xxSemaphore("darwin");
    auto semaphore = FTD2xxSemaphore();
    semaphore->acquire();
    semaphore->release();
    // The first release already filled the single place. One more must throw and leave the count
    // at one, or two threads could later hold the permit at once.
    EXPECT_THROW(semaphore->release(), SemaphoreOverRelease);
    EXPECT_EQ(semaphore->available(), 1) << "the bound holds";
    reset_FTD2xxSemaphore(sysplatform());
}

TEST(FTD2xxSemaphoreTest, AWaitForAPermitEndsOnAStopRequest) {
    reset_FTD2xxSemaphore("darwin");
    auto semaphore = FTD2xxSemaphore();
    semaphore->acquire();
    std::atomic<bool> stopped{false};
    auto waiter = Thread::start([&] {
        try {
            // The test's own thread holds the single permit, so this wait can end only through the
            // stop request.
            semaphore->acquire();
        } catch (const ThreadStop&) {
            stopped = true;
            // Passed on after being noted, so that the stop still ends the thread.
            throw;
        }
    });
    waiter->terminate();
    EXPECT_TRUE(waiter->join(5.0));
    EXPECT_TRUE(stopped);
    // This returns the permit taken by the test itself; the stopped waiter never got one.
    semaphore->release();
    reset_FTD2xxSemaphore(sysplatform());
}

}  // namespace
}  // namespace kelvo
