#pragma once
// The asynchronous serial stream of the third generation and the gateway: a transport (the
// port), a buffered reader with line, exact-length and time-limited reads, and a writer that
// sends at once and can be drained. Meant for one event loop run by one thread (the state
// machine's own).
//
// A device that vanishes makes reads and writes fail with SerialPortError (io); bytes that
// arrived before still come out first.
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/serial_port.hpp>
#include <asio/steady_timer.hpp>

namespace kelvo {

inline constexpr std::size_t kStreamReaderLimit = 64 * 1024;

class SerialTransport {
  public:
    explicit SerialTransport(std::shared_ptr<asio::serial_port> port) : port_(std::move(port)) {}
    // Closes the port; pending reads and writes end.
    void close();
    bool is_closing() const { return !port_->is_open(); }
    asio::serial_port& port() { return *port_; }

  private:
    std::shared_ptr<asio::serial_port> port_;
};

class SerialStreamReader {
  public:
    SerialStreamReader(std::shared_ptr<asio::serial_port> port,
                       std::size_t limit = kStreamReaderLimit)
        : port_(std::move(port)), limit_(limit) {}

    // Every read has a time limit and ends early on a stop request of the worker thread
    // (ThreadStop), so a silent sensor never holds its worker. `timeout` is in seconds
    // (scaled); when it passes: SerialCommTimeout, and what arrived stays buffered for the
    // next read.

    // One line, up to and including the line feed. A line longer than the limit fails
    // (std::length_error) and is dropped.
    asio::awaitable<std::string> readline(double timeout);
    // Exactly n bytes, in as many reads as needed.
    asio::awaitable<std::string> readexactly(std::size_t n, double timeout);
    // Up to n bytes: what is buffered, else what the next arrival brings.
    asio::awaitable<std::string> read(std::size_t n, double timeout);

    std::size_t buffered() const { return buffer_.size(); }

  private:
    using Deadline = std::chrono::steady_clock::time_point;
    // Waits for the next arrival and buffers it; fails on a gone device, the deadline or a
    // stop request.
    asio::awaitable<void> fill(Deadline deadline);

    std::shared_ptr<asio::serial_port> port_;
    std::size_t limit_;
    std::string buffer_;
    std::exception_ptr failure_;
};

class SerialStreamWriter : public std::enable_shared_from_this<SerialStreamWriter> {
  public:
    explicit SerialStreamWriter(std::shared_ptr<asio::serial_port> port);

    // Queues bytes and starts sending them at once.
    void write(std::string bytes);
    // Waits until everything written has been sent; a failed send raises here. Bounded like
    // the reads: SerialCommTimeout after `timeout` seconds (scaled), with the rest still
    // queued; ThreadStop on a stop request.
    asio::awaitable<void> drain(double timeout);
    std::size_t pending() const { return pending_.size() + inflight_.size(); }

  private:
    void send_next();

    std::shared_ptr<asio::serial_port> port_;
    std::string pending_;
    std::string inflight_;
    bool sending_ = false;
    std::exception_ptr failure_;
    asio::steady_timer drained_;
};

struct SerialConnection {
    std::shared_ptr<SerialStreamReader> reader;
    std::shared_ptr<SerialStreamWriter> writer;
    std::shared_ptr<SerialTransport> transport;
};

// Opens `url` (a port name) at `baudrate` on the executor, exclusively as SerialSys does:
// SerialPortError missing, busy or permission when it cannot.
SerialConnection open_serial_connection(const asio::any_io_executor& executor,
                                        const std::string& url, int baudrate,
                                        std::size_t limit = kStreamReaderLimit);
// The same on the calling coroutine's executor.
asio::awaitable<SerialConnection> open_serial_connection(std::string url, int baudrate,
                                                         std::size_t limit = kStreamReaderLimit);

}  // namespace kelvo
