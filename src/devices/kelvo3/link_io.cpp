#include "devices/kelvo3/link_io.h"

#include "serial/serial_errors.h"

namespace kelvo::kelvo3 {

asio::awaitable<std::string> StreamLinkIo::readline(double timeout) {
    return reader_->readline(timeout);
}

asio::awaitable<std::string> StreamLinkIo::readexactly(std::size_t n, double timeout) {
    return reader_->readexactly(n, timeout);
}

void StreamLinkIo::write(std::string bytes) {
    writer_->write(std::move(bytes));
}

asio::awaitable<void> StreamLinkIo::drain() {
    // The largest write (an OTA frame) leaves in well under a second at the sensor's speed.
    constexpr double kDrainTimeout = 10.0;
    return writer_->drain(kDrainTimeout);
}

asio::awaitable<void> StreamLinkIo::discard_input() {
    // What is buffered, and what is still on its way within a short quiet spell.
    constexpr double quiet = 0.05;
    for (int rounds = 0; rounds < 1000; ++rounds) {
        try {
            co_await reader_->read(64 * 1024, quiet);
        } catch (const SerialCommTimeout&) {
            co_return;
        }
    }
}

}  // namespace kelvo::kelvo3
