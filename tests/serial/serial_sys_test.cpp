/*
 * Exercises SerialSys over a pseudo-terminal, with PtyPeer playing the device at the other end.
 * Typically a test arms the peer with a trigger and timed pieces, runs an exchange on the link,
 * then checks the reply or the kind of failure. The failures matter as much as the data: silence,
 * undecodable bytes, a stop request and port faults each surface as a different exception. The
 * later tests cover opening, where a port is held exclusively until closed and errno values become
 * classified faults.
 */
#include "serial/serial_sys.h"

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/thread.h"
#include "pty_peer.h"
#include "serial/serial_errors.h"

namespace kelvo {
namespace {

using testing::PtyPeer;

constexpr int kBaud = 230400;

class SerialSysTest : public ::testing::Test {
  protected:
    PtyPeer peer;
    // Takes its path from peer, so peer has to be declared first.
    SerialSys link{peer.path(), kBaud};
};

TEST_F(SerialSysTest, ReplyInPiecesIsCollectedWholeBeyondTheTimeout) {
    // Each piece comes well within the 0.5 s silence limit; all of them take about 0.8 s.
    peer.reply_after("ver\n", {{0.05, "<ver\r\n"},
                               {0.15, "serial=zqk2ABCDE\r\n"},
                               {0.15, "boot=3\r\n"},
                               {0.15, "fw=2.7\r\n"},
                               {0.15, "hw=4\r\n"},
                               {0.15, "-ok-\r\n"}});
    // The command starts with a newline while the trigger is only "ver\n"; triggered() then shows
    // that the newline was sent as well.
    const std::string reply = link.pingpong("\nver\n", 0, "[<@]ver", "-ok-", 0.5);
    EXPECT_EQ(reply, "<ver\r\nserial=zqk2ABCDE\r\nboot=3\r\nfw=2.7\r\nhw=4\r\n-ok-\r\n");
    EXPECT_EQ(peer.triggered(), "\nver\n");
}

TEST_F(SerialSysTest, SilenceAfterTheEchoIsThePlainTimeoutFailure) {
    // The echo arrives but the end marker does not, so one matched pattern is not enough to
    // finish.
    peer.reply_after("ver\n", {{0.01, "<ver\r\n"}});
    try {
        link.pingpong("ver\n", 0, "[<@]ver", "-ok-", 0.1);
        FAIL() << "no time-out";
    } catch (const SerialCommTimeout&) {
        FAIL() << "SerialSys's pingpong times out with the plain failure";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Timeout");
    }
}

TEST_F(SerialSysTest, InputWaitingBeforeTheCommandIsPurged) {
    // Opened beforehand so that the stale text reaches a port that is already in use, not one
    // opened by the exchange itself.
    link.opencomm();
    peer.write("<ver\r\n-ok-\r\nSTALE\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Without this check the test could pass merely because the stale text had not arrived yet.
    ASSERT_GT(link.inWaiting(), 0u);
    // Stale input alone would satisfy both patterns: it must not.
    EXPECT_THROW(link.pingpong("ver\n", 0, "[<@]ver", "-ok-", 0.1), std::runtime_error);

    // The same with a real answer following: the result must hold the answer and nothing of the
    // stale text.
    peer.write("STALE");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    peer.reply_after("ver\n", {{0.01, "<ver\r\n-ok-\r\n"}});
    EXPECT_EQ(link.pingpong("ver\n", 0, "[<@]ver", "-ok-", 2.0), "<ver\r\n-ok-\r\n");
}

// One row of the pattern table. The name becomes part of the test's name, so it may hold only
// letters, digits and underscores and must be unique.
struct PatternCase {
    const char* name;
    std::string reply;
    OptionalPattern echo;
    OptionalPattern pong;
    std::string expected;  // what pingpong returns
};

class SerialSysPatternTest : public SerialSysTest,
                             public ::testing::WithParamInterface<PatternCase> {};

TEST_P(SerialSysPatternTest, EndsWhenBothPatternsAreFound) {
    const PatternCase& c = GetParam();
    peer.reply_after("cmd\n", {{0.01, c.reply}});
    EXPECT_EQ(link.pingpong("cmd\n", 0, c.echo, c.pong, 2.0), c.expected);
}

// "(-ok-)?" also matches nothing at all, so the first data, "x", ends the exchange. In the
// printable case both bytes of the accented letter are dropped along with \x7f, \x80 and \xff,
// while tab, line ends, \v and \f stay. The last row shows that received bytes count as an answer
// even if filtering leaves none of them; its length is given because it begins with a NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, SerialSysPatternTest,
    ::testing::Values(PatternCase{"UpperCaseEndMarker", "<cmd\r\nvalue=1\r\n-OK-\r\n", "<cmd",
                                  "-ok-", "<cmd\r\nvalue=1\r\n-OK-\r\n"},
                      PatternCase{"PatternsInEitherOrder", "-ok- then <cmd", "<cmd", "-ok-",
                                  "-ok- then <cmd"},
                      PatternCase{"OnePlusSatisfiesBoth", "+", "\\+", "\\+", "+"},
                      PatternCase{"OptionalEndMatchesFirstData", "x", std::nullopt, "(-ok-)?", "x"},
                      PatternCase{"OnlyPrintableAsciiIsKept",
                                  "<cmd\x01\x02 caf\xc3\xa9\x7f\x80\xff\t-ok-\r\n\v\f", "<cmd",
                                  "-ok-", "<cmd caf\t-ok-\r\n\v\f"},
                      PatternCase{"NonPrintableOnlyGivesEmptyText", std::string("\x00\x01\xfe", 3),
                                  std::nullopt, std::nullopt, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Here a missing echo pattern counts as not found, whereas pingpong finishes without one, as the
// table above shows.
TEST_F(SerialSysTest, PingpongbytesWithAbsentEchoTimesOutAlthoughTheEndCame) {
    peer.reply_after("P", {{0.01, "-ok-"}});
    EXPECT_THROW(link.pingpongbytes("P", 0, std::nullopt, "-ok-", 0.1), SerialCommTimeout);
}

TEST_F(SerialSysTest, PingpongbytesReturnsTheRawBytesOnceEchoAndEndOccur) {
    // Ten bytes, with the length given because of the leading NUL. The cut after four puts the
    // echo "@P" in the first piece and the end marker in the second.
    const std::string reply("\x00@P\xff\r\n-ok-", 10);
    peer.reply_after("P", {{0.01, reply.substr(0, 4)}, {0.05, reply.substr(4)}});
    EXPECT_EQ(link.pingpongbytes(Json::array({80}), 0, "@P", "-ok-", 2.0), reply);
}

TEST_F(SerialSysTest, AWrongTxpingKindFailsAfterThePurgeAndSendsNothing) {
    link.opencomm();
    peer.write("stale");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A number, an object and null are neither text nor a list of bytes. The message ends with the
    // JSON type name.
    for (const Json& txping : {Json(42), Json::object({{"a", 1}}), Json(nullptr)}) {
        try {
            link.pingpongbytes(txping);
            FAIL() << "accepted " << txping.dump();
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()),
                      std::string("Not sure how to handle txping type ") + txping.type_name());
        }
    }
    // The stale input is gone although the call failed, so the purge runs before the command's
    // kind is checked.
    EXPECT_EQ(link.inWaiting(), 0u);
    EXPECT_EQ(peer.drain(), "");
}

TEST_F(SerialSysTest, OldCompatMatchesDecodedTextAndReturnsTheBytes) {
    // "é" split across two reads must not count as a decoding failure.
    peer.reply_after("\x01\x02", {{0.01, "caf\xc3"}, {0.05, "\xa9 -OK-"}});
    EXPECT_EQ(link.pingpongbytes_old_compat(Json::array({1, 2}), 0, std::nullopt, "-ok-", 2.0),
              "caf\xc3\xa9 -OK-");

    // The byte \xff cannot occur in UTF-8, so decoding fails even though the end marker follows
    // it.
    peer.reply_after("\x01", {{0.01, "bad \xff -ok-"}});
    EXPECT_THROW(link.pingpongbytes_old_compat(Json::array({1}), 0, std::nullopt, "-ok-", 2.0),
                 SerialDecodeError);
}

TEST_F(SerialSysTest, WriteBytesRefusesValuesOutsideAByteAndSendsNothing) {
    // The whole list is checked before anything is sent. If the valid 65 had gone out ahead of the
    // 300, the read below would give "AAB".
    EXPECT_THROW(link.writeBytes({65, 300}), std::out_of_range);
    EXPECT_THROW(link.writeBytes({-1}), std::out_of_range);
    link.writeBytes({65, 66}, 1.0);  // one write whatever the delay
    EXPECT_EQ(peer.read_until("AB"), "AB");
}

TEST_F(SerialSysTest, PacedCharactersArriveInOrder) {
    link.writeChars("ver\n", 0.01);
    EXPECT_EQ(peer.read_until("ver\n"), "ver\n");
}

TEST_F(SerialSysTest, ClosedLinkReopensOnDemand) {
    link.opencomm();
    link.close();
    EXPECT_FALSE(link.isOpen());
    // No opencomm() here: the write itself reopens the port with the path and baud rate from the
    // constructor.
    link.writeChars("x");
    EXPECT_TRUE(link.isOpen());
    EXPECT_EQ(peer.read_until("x"), "x");
}

TEST_F(SerialSysTest, AStopRequestEndsAnExchangeAtItsNextPoll) {
    // Written by the worker and read by the test thread, hence atomic.
    std::atomic<int> outcome{0};  // 1 stop, 2 other failure, 3 returned
    auto worker = Thread::start([&] {
        try {
            // The limit of 60 s lies far beyond the 5 s allowed for joining, so a time-out cannot
            // pass for a stop.
            link.pingpong("ver\n", 0, "[<@]ver", "-ok-", 60.0);
            outcome = 3;
        } catch (const ThreadStop&) {
            outcome = 1;
            // Passed on so that the stop still unwinds out of the worker's function instead of
            // ending there.
            throw;
        } catch (const std::exception&) {
            outcome = 2;
        }
    });
    // Stopping earlier could end the worker before it had sent anything, and the polling would go
    // untested.
    peer.read_until("ver\n");  // the exchange is under way
    worker->terminate();
    ASSERT_TRUE(worker->join(5.0));
    EXPECT_EQ(outcome.load(), 1);
}

TEST_F(SerialSysTest, AVanishedDeviceIsAPortFailureNotATimeout) {
    link.opencomm();
    // A second thread is needed because pingpong blocks this one. It waits for the command first,
    // so the device vanishes in the middle of the exchange.
    std::thread unplug([&] {
        peer.read_until("ver\n");
        peer.hangup();
    });
    try {
        link.pingpong("ver\n", 0, "[<@]ver", "-ok-", 30.0);
        // Not FAIL(), which would return at once and skip the join; destroying a thread that is
        // still joinable terminates the program.
        ADD_FAILURE() << "no failure";
    } catch (const SerialPortError& error) {
        EXPECT_EQ(error.fault(), SerialPortFault::io);
    }
    unplug.join();
}

TEST(SerialSysOpenTest, MissingConfigurationIsReportedWithTheGivenValues) {
    SerialSys link;
    try {
        link.opencomm();
        FAIL() << "opened without a port";
    } catch (const SerialPortError& error) {
        EXPECT_STREQ(error.what(), "Missing serial baud(None)/port:None config");
        EXPECT_EQ(error.fault(), SerialPortFault::config);
    }
    try {
        // The baud rate passed to the call appears in the message, while the port, given nowhere,
        // is still None.
        link.opencomm(std::nullopt, 9600);
        FAIL() << "opened without a port";
    } catch (const SerialPortError& error) {
        EXPECT_STREQ(error.what(), "Missing serial baud(9600)/port:None config");
    }
}

TEST(SerialSysOpenTest, AMissingPortAndABusyPortAreToldApart) {
    SerialSys missing("/dev/kelvo-no-such-port", kBaud);
    try {
        missing.opencomm();
        FAIL() << "opened a missing port";
    } catch (const SerialPortError& error) {
        EXPECT_EQ(error.fault(), SerialPortFault::missing);
    }

    PtyPeer peer;
    // The first link keeps the port open, so the second attempt meets a port that exists but is
    // taken.
    SerialSys holder(peer.path(), kBaud);
    holder.opencomm();
    SerialSys second(peer.path(), kBaud);
    try {
        second.opencomm();
        FAIL() << "a held port opened twice";
    } catch (const SerialPortError& error) {
        EXPECT_EQ(error.fault(), SerialPortFault::busy);
        EXPECT_NE(std::string(error.what()).find("ModemManager or brltty"), std::string::npos);
    }
    holder.close();
    // The same link object can try again after a failed open, once the holder has let go.
    EXPECT_NO_THROW(second.opencomm());
}

// Held by us, the port is exclusive; closed, it must not stay so on a terminal that another
// opener keeps alive, or our own next open (as any user but root) fails as busy.
TEST(SerialSysOpenTest, AClosedPortIsLeftOpenToOthers) {
    PtyPeer peer;
    SerialSys link(peer.path(), kBaud);
    link.opencomm();
    EXPECT_TRUE(peer.exclusive());
    link.close();
    EXPECT_FALSE(peer.exclusive());
}

TEST(SerialSysOpenTest, OpenFailuresAreClassifiedWithAnActionableHint) {
    struct Case {
        int error;
        SerialPortFault fault;
        const char* hint;
    };
    // Rows with an empty hint check only the fault and the path, since searching for an empty
    // string succeeds in any text.
    for (const Case& c :
         {Case{ENOENT, SerialPortFault::missing, ""}, Case{ENODEV, SerialPortFault::missing, ""},
          Case{EACCES, SerialPortFault::permission, "dialout group"},
          Case{EPERM, SerialPortFault::permission, "dialout group"},
          Case{EBUSY, SerialPortFault::busy, "ModemManager or brltty"},
          Case{EIO, SerialPortFault::io, ""}}) {
        // Only the errno value decides the fault, so no such device has to exist.
        const SerialPortError error = serial_open_error("/dev/ttyUSB0", c.error);
        EXPECT_EQ(error.fault(), c.fault) << c.error;
        EXPECT_NE(std::string(error.what()).find("/dev/ttyUSB0"), std::string::npos);
        EXPECT_NE(std::string(error.what()).find(c.hint), std::string::npos) << error.what();
    }
}

}  // namespace
}  // namespace kelvo
