/*
 * Tests the asynchronous serial connection over a pseudo-terminal, with PtyPeer playing the device
 * at the other end. Coroutines that read, write or drain are driven on an asio loop by the test
 * thread, or by a worker thread where stop requests are tested. The cases cover how arriving bytes
 * are cut into lines and blocks, what survives a timeout, and how a wait ends when the device
 * vanishes, the limit passes or the thread is told to stop. They also check that a port is held
 * exclusively until its connection is closed or dropped.
 */
#include "serial/async_serial.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/thread.h"
#include "pty_peer.h"
#include "run_coroutine.h"
#include "serial/serial_errors.h"
#include "serial/serial_sys.h"

namespace kelvo {
namespace {

using testing::PtyPeer;
using testing::run_coroutine;

// Runs the coroutine until it ends, and no further: a send it leaves unfinished stays
// pending on the loop (run_coroutine would wait for that too).
void run_until_done(asio::io_context& io, asio::awaitable<void> coroutine) {
    // With use_future, an exception from the coroutine is stored in the future and comes out of
    // get() below.
    auto done = asio::co_spawn(io, std::move(coroutine), asio::use_future);
    // A loop that ran out of work stays stopped, and run_one() would then return 0 at once.
    // restart() clears that state, so the same io can serve several runs.
    io.restart();
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           io.run_one() > 0) {
    }
    done.get();
}

// Closed or dropped, a connection leaves the terminal out of exclusive mode (see
// SerialSysOpenTest.AClosedPortIsLeftOpenToOthers).
TEST(AsyncSerialOpenTest, AClosedOrDroppedConnectionLeavesThePortOpenToOthers) {
    asio::io_context io;
    PtyPeer peer;
    {
        const SerialConnection closed =
            open_serial_connection(io.get_executor(), peer.path(), 921600);
        EXPECT_TRUE(peer.exclusive());
        // Closed while the object is still in scope, so it is close() itself that must release the
        // terminal. The second block leaves that to the destructor.
        closed.transport->close();
        EXPECT_FALSE(peer.exclusive());
    }
    {
        const SerialConnection dropped =
            open_serial_connection(io.get_executor(), peer.path(), 921600);
        EXPECT_TRUE(peer.exclusive());
    }
    EXPECT_FALSE(peer.exclusive());
}

class AsyncSerialTest : public ::testing::Test {
  protected:
    asio::io_context io;
    PtyPeer peer;
    // Declared last because its initializer uses io and peer. Members are destroyed in reverse
    // order, so the connection also goes before the loop and terminal it relies on.
    SerialConnection stream = open_serial_connection(io.get_executor(), peer.path(), 921600);
};

TEST_F(AsyncSerialTest, LinesComeOneAtATimeWhateverTheirPieces) {
    // One arrival carries a whole line and the start of the next. The first readline must stop at
    // the newline and leave "fw=3.1" for the second, which completes it with the later piece.
    peer.write("ver\r\nfw=3.1");
    peer.reply_after("", {{0.05, ".4\n"}});
    stream.writer->write("go");  // wakes the scripted peer
    // The closure is a temporary that lives to the end of this full expression. The coroutine uses
    // its captures, so it has to finish within the run_coroutine call, as it does here.
    auto lines = run_coroutine(io, [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
        std::string first = co_await stream.reader->readline(2.0);
        std::string second = co_await stream.reader->readline(2.0);
        co_return std::pair(first, second);
    }());
    EXPECT_EQ(lines.first, "ver\r\n");
    EXPECT_EQ(lines.second, "fw=3.1.4\n");
}

TEST_F(AsyncSerialTest, ATimedOutLineKeepsWhatArrivedForTheNextRead) {
    peer.write("partial");
    EXPECT_THROW(run_coroutine(io, stream.reader->readline(0.05)), SerialCommTimeout);
    peer.write(" line\n");
    // The timed-out read must not have consumed "partial", or this line would come back as "
    // line".
    EXPECT_EQ(run_coroutine(io, stream.reader->readline(2.0)), "partial line\n");
}

TEST_F(AsyncSerialTest, ExactReadsCollectSeveralArrivals) {
    // The length is given explicitly because the text starts with a zero byte, which would
    // otherwise end the string at once.
    peer.write(std::string("\x00\x05", 2));
    peer.reply_after("", {{0.02, "ab"}, {0.02, "cde"}, {0.02, "tail"}});
    stream.writer->write("dump\n");
    const std::string block = run_coroutine(io, [&]() -> asio::awaitable<std::string> {
        const std::string header = co_await stream.reader->readexactly(2, 2.0);
        // The header is a big-endian length: 0 << 8 | 5 gives 5, which "ab" and "cde" fill
        // exactly. The casts stop a byte above 127 from being sign-extended.
        const std::size_t length =
            static_cast<unsigned char>(header[0]) << 8 | static_cast<unsigned char>(header[1]);
        co_return co_await stream.reader->readexactly(length, 2.0);
    }());
    EXPECT_EQ(block, "abcde");
    // Unlike readexactly, read returns with fewer bytes than asked for: 4 of 100 here.
    EXPECT_EQ(run_coroutine(io, stream.reader->read(100, 2.0)), "tail");
    EXPECT_THROW(run_coroutine(io, stream.reader->readexactly(1, 0.05)), SerialCommTimeout);
}

TEST_F(AsyncSerialTest, WrittenBytesHaveLeftAfterDrain) {
    run_coroutine(io, [&]() -> asio::awaitable<void> {
        stream.writer->write("s()\n");
        stream.writer->write(std::string(5000, 'x'));
        co_await stream.writer->drain(2.0);
        // An EXPECT is needed inside a coroutine, since the ASSERT macros contain a plain return,
        // which a coroutine may not use.
        EXPECT_EQ(stream.writer->pending(), 0u);
    }());
    const std::string sent = peer.read_until(std::string(5000, 'x'));
    EXPECT_EQ(sent, "s()\n" + std::string(5000, 'x'));
}

TEST_F(AsyncSerialTest, AVanishedDeviceFailsAWaitingReadAfterTheBytesBeforeIt) {
    peer.write("last words\n");
    peer.reply_after("", {{0.05, ""}});
    stream.writer->write("x");
    // The hangup needs its own thread because this one is busy driving the loop. Joining the peer
    // first puts the hangup after the scripted reply.
    std::thread unplug([&] {
        peer.join();
        peer.hangup();
    });
    // A line that arrived before the device went away is still delivered; only the next read
    // reports the loss.
    EXPECT_EQ(run_coroutine(io, stream.reader->readline(2.0)), "last words\n");
    try {
        run_coroutine(io, stream.reader->readline(3600.0));  // the failure ends it, not the limit
        ADD_FAILURE() << "read from a vanished device";
    } catch (const SerialPortError& error) {
        EXPECT_EQ(error.fault(), SerialPortFault::io);
    }
    // Joined before the last check, because destroying a std::thread that is still joinable ends
    // the program.
    unplug.join();
    // The failure lasts: a later read must also throw the port error, not wait for its limit.
    EXPECT_THROW(run_coroutine(io, stream.reader->readline(1.0)), SerialPortError);
}

// A sensor that says nothing, or takes nothing, holds its worker only until the worker is
// asked to stop, however long the wait's own limit.
TEST_F(AsyncSerialTest, AStopRequestEndsAReadOrADrainOnASilentPort) {
    struct Case {
        const char* wait;
        std::function<asio::awaitable<void>()> run;
    };
    // The coroutines reach their captures through these closures, so the closures are kept in the
    // vector, which outlives each run.
    const std::vector<Case> cases{
        {"readline", [&]() -> asio::awaitable<void> { co_await stream.reader->readline(3600.0); }},
        {"readexactly",
         [&]() -> asio::awaitable<void> { co_await stream.reader->readexactly(10, 3600.0); }},
        {"read", [&]() -> asio::awaitable<void> { co_await stream.reader->read(10, 3600.0); }},
        // The peer reads nothing: the terminal's buffer fills and the send cannot finish.
        {"drain",
         [&]() -> asio::awaitable<void> {
             // 1 << 20 is 1,048,576 bytes.
             stream.writer->write(std::string(1 << 20, 'x'));
             co_await stream.writer->drain(3600.0);
         }},
    };
    for (const Case& c : cases) {
        std::atomic<bool> waiting{false};
        std::atomic<bool> ended_by_stop{false};
        auto worker = Thread::start([&] {
            // Shows only that the thread has started, not that it has reached the wait. The sleep
            // further down covers the rest of the way.
            waiting = true;
            try {
                run_until_done(io, c.run());
            } catch (const ThreadStop&) {
                ended_by_stop = true;
            }
        });
        while (!waiting.load()) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // inside the wait
        EXPECT_TRUE(worker->is_alive()) << c.wait << " ended by itself";
        // The request comes from the test thread while the worker is blocked in the loop, and must
        // surface there as ThreadStop.
        worker->terminate();
        EXPECT_TRUE(worker->join(10.0)) << c.wait << " outlived the stop";
        EXPECT_TRUE(ended_by_stop.load()) << c.wait;
    }
}

// The same, without giving the loop any time: after the stop request it is only polled, so a
// wait that looked for stops at the end of a slice would still be waiting.
TEST_F(AsyncSerialTest, AStopRequestWakesAWaitingReadOrDrainAtOnce) {
    struct Case {
        const char* wait;
        std::function<asio::awaitable<void>()> run;
    };
    const std::vector<Case> cases{
        {"readline", [&]() -> asio::awaitable<void> { co_await stream.reader->readline(3600.0); }},
        {"drain",
         [&]() -> asio::awaitable<void> {
             stream.writer->write(std::string(1 << 20, 'x'));
             co_await stream.writer->drain(3600.0);
         }},
    };
    for (const Case& c : cases) {
        std::string outcome;
        auto worker = Thread::start([&] {
            auto done = asio::co_spawn(io, c.run(), asio::use_future);
            const auto ended = [&] {
                return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
            };
            io.restart();
            // poll() runs the handlers that are ready and never blocks, which is enough to bring
            // the coroutine to its wait.
            io.poll();
            if (ended()) {
                outcome = "ended by itself";
                return;
            }
            // The worker asks itself to stop. The call returns normally, and the stop must then
            // surface through the coroutine's future.
            Thread::current()->terminate();
            // A wake-up may pass through several handlers in turn, hence up to three polls. None
            // of them waits for a timer to fall due.
            for (int i = 0; i < 3 && !ended(); ++i) io.poll();
            if (!ended()) {
                outcome = "still waiting";
                return;
            }
            try {
                done.get();
                outcome = "ended";
            } catch (const ThreadStop&) {
                outcome = "stopped";
            } catch (const std::exception& e) {
                outcome = e.what();
            }
        });
        // The worker writes outcome without a lock, so it may be read only after the join has
        // succeeded; hence ASSERT and not EXPECT.
        ASSERT_TRUE(worker->join(20.0));
        EXPECT_EQ(outcome, "stopped") << c.wait;
    }
}

TEST_F(AsyncSerialTest, ADrainThatThePortDoesNotTakeTimesOut) {
    // run_coroutine would also wait for the unfinished send, which the silent peer never lets
    // complete.
    EXPECT_THROW(run_until_done(io,
                                [&]() -> asio::awaitable<void> {
                                    stream.writer->write(std::string(1 << 20, 'x'));
                                    co_await stream.writer->drain(0.2);
                                }()),
                 SerialCommTimeout);
    EXPECT_GT(stream.writer->pending(), 0u) << "the rest stays queued";
}

TEST_F(AsyncSerialTest, ALineOverTheLimitFails) {
    asio::io_context small_io;
    PtyPeer small_peer;
    // The last argument limits a line to 16 bytes. The fixture's stream has the default limit, so
    // this test opens a loop, peer and connection of its own.
    auto small = open_serial_connection(small_io.get_executor(), small_peer.path(), 921600, 16);
    small_peer.write(std::string(40, 'z'));
    EXPECT_THROW(run_coroutine(small_io, small.reader->readline(2.0)), std::length_error);
    small_peer.write("ok\n");
    // The 40 bytes of the refused line must be gone; otherwise they would stand before "ok" or
    // trip the limit again.
    EXPECT_EQ(run_coroutine(small_io, small.reader->readline(2.0)), "ok\n");
}

TEST_F(AsyncSerialTest, APortHeldElsewhereIsBusy) {
    try {
        // The fixture's stream already holds this path, so a second open must fail as busy until
        // that stream is closed below.
        open_serial_connection(io.get_executor(), peer.path(), 921600);
        FAIL() << "opened a held port";
    } catch (const SerialPortError& error) {
        EXPECT_EQ(error.fault(), SerialPortFault::busy);
    }
    stream.transport->close();
    EXPECT_TRUE(stream.transport->is_closing());
    EXPECT_NO_THROW(open_serial_connection(io.get_executor(), peer.path(), 921600));
}

}  // namespace
}  // namespace kelvo
