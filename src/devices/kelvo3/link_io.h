#pragma once
// The byte stream the third-generation protocol speaks over: lines and exact-length binary
// reads, each with a time limit, and writes that can be waited for. The state machine passes
// its open serial stream (StreamLinkIo); tests pass a scripted one.
#include <cstddef>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "serial/async_serial.h"

namespace kelvo::kelvo3 {

class LinkIo {
  public:
    virtual ~LinkIo() = default;
    // One line up to and including its line feed; SerialCommTimeout when none arrives in time.
    virtual asio::awaitable<std::string> readline(double timeout) = 0;
    // Exactly n bytes; SerialCommTimeout when they do not all arrive in time.
    virtual asio::awaitable<std::string> readexactly(std::size_t n, double timeout) = 0;
    // Queues bytes for sending.
    virtual void write(std::string bytes) = 0;
    // Waits until everything written has left.
    virtual asio::awaitable<void> drain() = 0;
    // Drops whatever the sensor sent that nobody read, so that a stale line is never taken
    // for the reply to the next command.
    virtual asio::awaitable<void> discard_input() = 0;
};

// Over an open serial stream.
class StreamLinkIo : public LinkIo {
  public:
    explicit StreamLinkIo(std::shared_ptr<SerialStreamReader> reader,
                          std::shared_ptr<SerialStreamWriter> writer)
        : reader_(std::move(reader)), writer_(std::move(writer)) {}

    asio::awaitable<std::string> readline(double timeout) override;
    asio::awaitable<std::string> readexactly(std::size_t n, double timeout) override;
    void write(std::string bytes) override;
    asio::awaitable<void> drain() override;
    asio::awaitable<void> discard_input() override;

  private:
    std::shared_ptr<SerialStreamReader> reader_;
    std::shared_ptr<SerialStreamWriter> writer_;
};

}  // namespace kelvo::kelvo3
