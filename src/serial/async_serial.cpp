/*
 * Buffered, time-limited reading and queued writing over one serial port, as coroutines. Incoming
 * bytes collect in the reader's buffer through fill(), and the read methods cut their results from
 * its front. The writer sends one block at a time and gathers later writes for the next; write()
 * returns without waiting, so send errors come out of drain(). Each side keeps its first failure
 * and throws it again from fill() or drain(). Reader, writer and transport share ownership of the
 * port.
 */
#include "serial/async_serial.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/thread.h"
#include "core/wait.h"
#include "serial/serial_errors.h"
#include "serial/stop_wake.h"
#include "serial/system_port.h"

namespace kelvo {
namespace {

// Built as an exception_ptr, not thrown, so that it can be stored and raised again by later calls.
std::exception_ptr gone(const std::string& what) {
    return std::make_exception_ptr(SerialPortError(SerialPortFault::io, "serial stream: " + what));
}

using Clock = std::chrono::steady_clock;

// Callers compute this once per call, so several waits share one time budget. A negative timeout
// counts as 0.
Clock::time_point deadline_after(double timeout) {
    const auto real = std::chrono::duration<double>(std::max(timeout, 0.0) * timescale());
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(real);
}

}  // namespace

void SerialTransport::close() {
    close_system_port(*port_);
}

// Does one successful read and appends it to buffer_. Whatever is already buffered stays readable
// after a failure, because the callers come here only when they need more.
asio::awaitable<void> SerialStreamReader::fill(Deadline deadline) {
    if (failure_) std::rethrow_exception(failure_);
    std::array<char, 4096> chunk;
    asio::steady_timer timer(port_->get_executor());
    const CancelOnStop wake(timer);  // a stop request ends the wait at once
    for (;;) {
        ThreadCheckStop();
        // A timer races the read; the read is cancelled when the timer wins, and bytes not
        // read stay with the port. (Not the || operator: that hides an unplug error until the
        // timer fires.)
        timer.expires_at(deadline);
        auto [order, read_error, got, timer_error] =
            co_await asio::experimental::make_parallel_group(
                port_->async_read_some(asio::buffer(chunk), asio::experimental::deferred),
                timer.async_wait(asio::experimental::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)timer_error;
        // order[0] is the operation that finished first: 0 the read, 1 the timer. An aborted read
        // that finished first was not cancelled by the timer. If the timer was first, it either
        // expired or was cancelled by a stop request, and the clock tells which.
        if (got == 0 && read_error == asio::error::operation_aborted) {
            if (order[0] != 1) {  // cancelled by closing, not by the timer
                failure_ = gone("port closed");
                std::rethrow_exception(failure_);
            }
            if (Clock::now() >= deadline) throw SerialCommTimeout("serial stream: read timed out");
            continue;  // woken for a stop: the check above raises it
        }
        // Bytes that came with the cancellation are kept all the same.
        buffer_.append(chunk.data(), got);
        if (read_error && read_error != asio::error::operation_aborted) {
            // An error that came with bytes is stored but not thrown yet: the caller gets the
            // bytes first, and the next fill() raises it.
            failure_ =
                gone(read_error == asio::error::eof ? "device disconnected" : read_error.message());
            if (got == 0) std::rethrow_exception(failure_);
        }
        co_return;
    }
}

asio::awaitable<std::string> SerialStreamReader::readline(double timeout) {
    const Deadline deadline = deadline_after(timeout);
    for (;;) {
        const std::size_t end = buffer_.find('\n');
        // The newline counts towards the limit: with a limit of 8, a newline at index 7 makes an
        // 8-byte line that passes, and one at index 8 is refused.
        if (end != std::string::npos && end < limit_) {
            std::string line = buffer_.substr(0, end + 1);
            buffer_.erase(0, end + 1);
            co_return line;
        }
        if (end != std::string::npos || buffer_.size() >= limit_) {
            // Drops the overlong line through its newline, so the next call starts on the
            // following line. With no newline yet, all that is buffered goes, and the rest of that
            // line is read as new input.
            buffer_.erase(0, end == std::string::npos ? buffer_.size() : end + 1);
            throw std::length_error("serial stream: line longer than the reader limit");
        }
        co_await fill(deadline);
    }
}

asio::awaitable<std::string> SerialStreamReader::readexactly(std::size_t n, double timeout) {
    // Nothing is removed until n bytes are there, so after a timeout the partial data waits for
    // the next call.
    const Deadline deadline = deadline_after(timeout);
    while (buffer_.size() < n) co_await fill(deadline);
    std::string bytes = buffer_.substr(0, n);
    buffer_.erase(0, n);
    co_return bytes;
}

asio::awaitable<std::string> SerialStreamReader::read(std::size_t n, double timeout) {
    if (n == 0) co_return std::string();
    // Waits only when nothing is buffered, so the result may be shorter than n.
    if (buffer_.empty()) co_await fill(deadline_after(timeout));
    std::string bytes = buffer_.substr(0, std::min(n, buffer_.size()));
    buffer_.erase(0, bytes.size());
    co_return bytes;
}

SerialStreamWriter::SerialStreamWriter(std::shared_ptr<asio::serial_port> port)
    : port_(std::move(port)), drained_(port_->get_executor()) {}

void SerialStreamWriter::write(std::string bytes) {
    if (failure_ || bytes.empty()) return;  // a failed stream reports at the next drain
    pending_ += bytes;
    // With a send under way the bytes just wait in pending_; its completion handler picks them up.
    // Two overlapping async_write calls on one port could mix their bytes.
    if (!sending_) send_next();
}

void SerialStreamWriter::send_next() {
    sending_ = true;
    // async_write reads from inflight_ until it completes, so that string must not change
    // meanwhile; new bytes go to pending_.
    inflight_ = std::move(pending_);
    pending_.clear();
    // The handler's shared pointer keeps the writer, and with it the buffer and the port, alive
    // until the send ends. The writer must therefore be owned by a shared_ptr.
    asio::async_write(
        *port_, asio::buffer(inflight_),
        [self = shared_from_this()](const asio::error_code& error, std::size_t) {
            self->sending_ = false;
            self->inflight_.clear();
            if (error) {
                self->failure_ =
                    gone(error == asio::error::operation_aborted ? "port closed" : error.message());
                self->pending_.clear();
            } else if (!self->pending_.empty()) {
                self->send_next();
                // Leaves before the cancel below, so a waiting drain() sleeps on until the queue
                // is empty.
                return;
            }
            // Cancelling the timer is the signal that wakes drain().
            self->drained_.cancel();
        });
}

asio::awaitable<void> SerialStreamWriter::drain(double timeout) {
    const Clock::time_point deadline = deadline_after(timeout);
    const CancelOnStop wake(drained_);
    // The wait can end by completion, stop request or deadline, so each pass checks again. A
    // timeout here does not cancel the send, which goes on in the background.
    while (sending_) {
        ThreadCheckStop();
        if (Clock::now() >= deadline)
            throw SerialCommTimeout("serial stream: write not sent in time");
        drained_.expires_at(deadline);
        asio::error_code ignored;  // cancelled when the send completes
        co_await drained_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    if (failure_) std::rethrow_exception(failure_);
}

SerialConnection open_serial_connection(const asio::any_io_executor& executor,
                                        const std::string& url, int baudrate, std::size_t limit) {
    // However the connection ends, the port is left open to others.
    std::shared_ptr<asio::serial_port> port(new asio::serial_port(executor),
                                            [](asio::serial_port* gone) {
                                                close_system_port(*gone);
                                                delete gone;
                                            });
    // Opened after the shared_ptr exists, so its deleter also runs if opening throws.
    open_system_port(*port, url, baudrate);
    return SerialConnection{std::make_shared<SerialStreamReader>(port, limit),
                            std::make_shared<SerialStreamWriter>(port),
                            std::make_shared<SerialTransport>(port)};
}

// The url is taken by value because a coroutine may start after the caller's string is gone.
asio::awaitable<SerialConnection> open_serial_connection(std::string url, int baudrate,
                                                         std::size_t limit) {
    const auto executor = co_await asio::this_coro::executor;
    co_return open_serial_connection(executor, url, baudrate, limit);
}

}  // namespace kelvo
