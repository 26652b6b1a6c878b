#include "serial/async_serial.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "pty_peer.h"
#include "run_coroutine.h"
#include "serial/serial_errors.h"
#include "serial/serial_sys.h"

namespace kelvo {
namespace {

using testing::PtyPeer;
using testing::run_coroutine;

class AsyncSerialTest : public ::testing::Test {
  protected:
    asio::io_context io;
    PtyPeer peer;
    SerialConnection stream = open_serial_connection(io.get_executor(), peer.path(), 921600);
};

TEST_F(AsyncSerialTest, LinesComeOneAtATimeWhateverTheirPieces) {
    peer.write("ver\r\nfw=3.1");
    peer.reply_after("", {{0.05, ".4\n"}});
    stream.writer->write("go");  // wakes the scripted peer
    auto lines = run_coroutine(io, [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
        std::string first = co_await stream.reader->readline();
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
    EXPECT_EQ(run_coroutine(io, stream.reader->readline(2.0)), "partial line\n");
}

TEST_F(AsyncSerialTest, ExactReadsCollectSeveralArrivals) {
    peer.write(std::string("\x00\x05", 2));
    peer.reply_after("", {{0.02, "ab"}, {0.02, "cde"}, {0.02, "tail"}});
    stream.writer->write("dump\n");
    const std::string block = run_coroutine(io, [&]() -> asio::awaitable<std::string> {
        const std::string header = co_await stream.reader->readexactly(2, 2.0);
        const std::size_t length =
            static_cast<unsigned char>(header[0]) << 8 | static_cast<unsigned char>(header[1]);
        co_return co_await stream.reader->readexactly(length, 2.0);
    }());
    EXPECT_EQ(block, "abcde");
    EXPECT_EQ(run_coroutine(io, stream.reader->read(100, 2.0)), "tail");
    EXPECT_THROW(run_coroutine(io, stream.reader->readexactly(1, 0.05)), SerialCommTimeout);
}

TEST_F(AsyncSerialTest, WrittenBytesHaveLeftAfterDrain) {
    run_coroutine(io, [&]() -> asio::awaitable<void> {
        stream.writer->write("s()\n");
        stream.writer->write(std::string(5000, 'x'));
        co_await stream.writer->drain();
        EXPECT_EQ(stream.writer->pending(), 0u);
    }());
    const std::string sent = peer.read_until(std::string(5000, 'x'));
    EXPECT_EQ(sent, "s()\n" + std::string(5000, 'x'));
}

TEST_F(AsyncSerialTest, AVanishedDeviceFailsAWaitingReadAfterTheBytesBeforeIt) {
    peer.write("last words\n");
    peer.reply_after("", {{0.05, ""}});
    stream.writer->write("x");
    std::thread unplug([&] {
        peer.join();
        peer.hangup();
    });
    EXPECT_EQ(run_coroutine(io, stream.reader->readline()), "last words\n");
    try {
        run_coroutine(io, stream.reader->readline());  // no time limit: the failure ends it
        ADD_FAILURE() << "read from a vanished device";
    } catch (const SerialPortError& error) {
        EXPECT_EQ(error.fault(), SerialPortFault::io);
    }
    unplug.join();
    EXPECT_THROW(run_coroutine(io, stream.reader->readline(1.0)), SerialPortError);
}

TEST_F(AsyncSerialTest, ALineOverTheLimitFails) {
    asio::io_context small_io;
    PtyPeer small_peer;
    auto small = open_serial_connection(small_io.get_executor(), small_peer.path(), 921600, 16);
    small_peer.write(std::string(40, 'z'));
    EXPECT_THROW(run_coroutine(small_io, small.reader->readline(2.0)), std::length_error);
    small_peer.write("ok\n");
    EXPECT_EQ(run_coroutine(small_io, small.reader->readline(2.0)), "ok\n");
}

TEST_F(AsyncSerialTest, APortHeldElsewhereIsBusy) {
    try {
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
