/*
 * Runs SerialContext against a pseudo-terminal peer and checks when a stream is shared, closed or
 * forgotten. Successive contexts meet only in the _ser slot of the StateMachine: with keep_open
 * the connection stays there for the next context, without it the slot is empty after leaving. The
 * helper use() enters, writes and leaves in one go and returns the transport, so a test can tell
 * by comparing pointers whether the stream was opened anew.
 */
#include "serial/serial_context.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "pty_peer.h"
#include "run_coroutine.h"
#include "serial/serial_errors.h"

namespace kelvo {
namespace {

using testing::PtyPeer;
using testing::run_coroutine;

struct StateMachine {
    std::string commport;
    int baudrate = 921600;
    std::optional<SerialConnection> _ser;
};

class SerialContextTest : public ::testing::Test {
  protected:
    asio::io_context io;
    PtyPeer peer;
    // Built from peer.path(), so peer must stay declared above it.
    StateMachine fsm{peer.path(), 921600, std::nullopt};

    // The caller holds the returned pointer, so the first transport stays alive and a second one
    // cannot reuse its address and compare equal by chance.
    std::shared_ptr<SerialTransport> use(bool keep_open) {
        return run_coroutine(io, [&]() -> asio::awaitable<std::shared_ptr<SerialTransport>> {
            SerialContext context(fsm, keep_open);
            co_await context.enter();
            context.writer->write("ping\n");
            co_await context.leave();
            co_return context.transport;
        }());
    }
};

TEST_F(SerialContextTest, ContextsThatKeepTheStreamOpenShareIt) {
    const auto first = use(true);
    const auto second = use(true);
    EXPECT_EQ(first, second);
    ASSERT_TRUE(fsm._ser);
    EXPECT_EQ(fsm._ser->transport, first);
    EXPECT_FALSE(first->is_closing());
    EXPECT_EQ(peer.read_until("ping\nping\n"), "ping\nping\n");
}

TEST_F(SerialContextTest, LeavingWithoutKeepOpenClosesAndTheNextOpensAgain) {
    const auto first = use(false);
    EXPECT_FALSE(fsm._ser);
    EXPECT_TRUE(first->is_closing());
    EXPECT_EQ(peer.read_until("ping\n"), "ping\n");  // drained before closing
    const auto second = use(false);
    EXPECT_NE(first, second);
    EXPECT_EQ(peer.read_until("ping\n"), "ping\n");
}

TEST_F(SerialContextTest, CloseWithoutAStreamStillForgetsTheStateMachinesStream) {
    const auto held = use(true);
    run_coroutine(io, [&]() -> asio::awaitable<void> {
        // This context never opened anything itself, yet close() must still empty the slot that
        // use(true) filled.
        SerialContext never_entered(fsm, true);
        co_await never_entered.close();
    }());
    EXPECT_FALSE(fsm._ser);
    held->close();
}

TEST_F(SerialContextTest, TheScopedFormLeavesOnFailureAndReturnsTheBodysValue) {
    EXPECT_THROW(run_coroutine(io, with_serial_context(
                                       fsm, false,
                                       [](SerialContext<StateMachine>&) -> asio::awaitable<void> {
                                           throw std::runtime_error("step failed");
                                           // Unreachable, but it makes the lambda a coroutine.
                                           // Without it the exception would leave the plain call,
                                           // before the scoped form had a coroutine to await.
                                           co_return;
                                       })),
                 std::runtime_error);
    EXPECT_FALSE(fsm._ser);

    peer.reply_after("ver\n", {{0.01, "3.1.4\n"}});
    const std::string line = run_coroutine(
        io,
        with_serial_context(
            fsm, true, [](SerialContext<StateMachine>& context) -> asio::awaitable<std::string> {
                context.writer->write("ver\n");
                co_await context.writer->drain(2.0);
                co_return co_await context.reader->readline(2.0);
            }));
    EXPECT_EQ(line, "3.1.4\n");
    EXPECT_TRUE(fsm._ser);
}

TEST_F(SerialContextTest, AMissingPortFailsToEnter) {
    StateMachine gone{"/dev/kelvo-no-such-port", 921600, std::nullopt};
    EXPECT_THROW(run_coroutine(io,
                               [&]() -> asio::awaitable<void> {
                                   SerialContext context(gone);
                                   co_await context.enter();
                               }()),
                 SerialPortError);
    // A failed enter() must not leave a half-made connection for the next context to pick up.
    EXPECT_FALSE(gone._ser);
}

}  // namespace
}  // namespace kelvo
