/*
 * Checks that a RxStreamScope opens its link, echoes logged reads to standard output while it
 * lasts, and closes the link again at its end, over a pseudo-terminal and over a fake chip.
 */
#include "serial/rx_stream.h"

#include <gtest/gtest.h>

#include "fake_ftd2xx.h"
#include "pty_peer.h"
#include "serial/serial_errors.h"
#include "serial/serial_ftd2xx.h"

namespace kelvo {
namespace {

TEST(RxStreamScopeTest, LoggedReadsAreEchoedWhileTheScopeLasts) {
    testing::PtyPeer peer;
    SerialSys link(peer.path(), 230400);
    ::testing::internal::CaptureStdout();
    {
        RxStreamScope scope(link);
        EXPECT_TRUE(link.isOpen());
        ASSERT_TRUE(link.rxqueue);
        peer.reply_after("ver\n", {{0.01, "<ver -ok-\r\n"}});
        link.pingpong("ver\n", 0, "<ver", "-ok-", 0.5, true);
        peer.write("quiet");
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        link.readChars();  // not asked to log
    }
    // The output is taken after the scope has ended, and "quiet", read without logging, must not
    // be in it.
    const std::string shown = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(shown, "<ver -ok-\r\n");
    EXPECT_FALSE(link.isOpen());
    EXPECT_FALSE(link.rxqueue);
}

TEST(RxStreamScopeTest, AFailedOpenStopsTheEchoThread) {
    SerialSys missing("/dev/kelvo-no-such-port", 230400);
    // A constructor that throws gets no destructor call, so it must clear the queue itself.
    EXPECT_THROW(RxStreamScope scope(missing), SerialPortError);
    EXPECT_FALSE(missing.rxqueue);

    testing::FakeFtd2xxLibrary library;
    auto chip = library.add("kelvo1AB");
    // The library lives on the stack, hence the deleter that does nothing.
    SerialFTD2xx ftdi("kelvo1AB", 115200, std::shared_ptr<Ftd2xxLibrary>(&library, [](auto*) {}));
    {
        RxStreamScope scope(ftdi);
        EXPECT_EQ(chip->opens, 1);
    }
    EXPECT_EQ(chip->closes, 1);
}

}  // namespace
}  // namespace kelvo
