#pragma once
// Shares one asynchronous serial stream between the steps of a state machine. The state
// machine (any type with `commport`, `baudrate` and `_ser`) keeps the open stream in `_ser`;
// a context opens it when absent and, unless `keep_open`, closes it when left, so that on
// macOS every use opens and closes the port while elsewhere the port stays open.
//
// The context takes no lock: the state machine enters it only while holding its own.
#include <chrono>
#include <concepts>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/thread.h"
#include "serial/async_serial.h"

namespace kelvo {

template <typename T>
concept SerialStreamOwner = requires(T& fsm) {
    { fsm.commport } -> std::convertible_to<std::string>;
    { fsm.baudrate } -> std::convertible_to<int>;
    requires std::same_as<std::remove_cvref_t<decltype(fsm._ser)>, std::optional<SerialConnection>>;
};

// Lets the event loop run the transport's callbacks.
inline asio::awaitable<void> serial_yield() {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    asio::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

template <SerialStreamOwner Fsm>
class SerialContext {
  public:
    explicit SerialContext(Fsm& fsm, bool keep_open = true)
        : fsm(fsm), commport(fsm.commport), baudrate(fsm.baudrate), keep_open(keep_open) {}

    Fsm& fsm;
    std::string commport;
    int baudrate;
    bool keep_open;
    std::shared_ptr<SerialStreamReader> reader;
    std::shared_ptr<SerialStreamWriter> writer;
    std::shared_ptr<SerialTransport> transport;

    // Opens the stream unless the state machine holds one, and takes it.
    asio::awaitable<SerialContext*> enter() {
        if (!fsm._ser) {
            const SerialConnection opened =
                open_serial_connection(co_await asio::this_coro::executor, commport, baudrate);
            take(opened);
            fsm._ser = opened;
            co_await serial_yield();
        } else {
            take(*fsm._ser);
        }
        co_return this;
    }

    asio::awaitable<void> leave() {
        if (!keep_open) co_await close();
    }

    // Longest wait, in seconds (scaled), for the writer to send what it holds on closing.
    static constexpr double kCloseDrainTimeout = 5.0;

    // Sends what the writer holds, closes the stream and forgets it. A device that has gone
    // or does not take the rest in time is not an error of closing (its reads report it);
    // a stop request closes at once and then passes on.
    asio::awaitable<void> close() {
        if (transport) {
            bool stopped = false;
            try {
                co_await writer->drain(kCloseDrainTimeout);
            } catch (const std::exception&) {
                // gone or stuck: what is left is dropped with the port
            } catch (const ThreadStop&) {
                stopped = true;
            }
            if (!stopped) co_await serial_yield();
            transport->close();
            fsm._ser.reset();
            if (stopped) throw ThreadStop{};
            co_await serial_yield();
        }
        fsm._ser.reset();
    }

  private:
    void take(const SerialConnection& connection) {
        reader = connection.reader;
        writer = connection.writer;
        transport = connection.transport;
    }
};

// Runs body(context) inside a context and leaves it on every way out.
template <SerialStreamOwner Fsm, typename Body>
auto with_serial_context(Fsm& fsm, bool keep_open, Body body)
    -> std::invoke_result_t<Body, SerialContext<Fsm>&> {
    using Result = typename std::invoke_result_t<Body, SerialContext<Fsm>&>::value_type;
    SerialContext<Fsm> context(fsm, keep_open);
    co_await context.enter();
    std::exception_ptr failure;
    if constexpr (std::is_void_v<Result>) {
        try {
            co_await body(context);
        } catch (...) {
            failure = std::current_exception();
        }
        co_await context.leave();
        if (failure) std::rethrow_exception(failure);
    } else {
        std::optional<Result> result;
        try {
            result.emplace(co_await body(context));
        } catch (...) {
            failure = std::current_exception();
        }
        co_await context.leave();
        if (failure) std::rethrow_exception(failure);
        co_return std::move(*result);
    }
}

}  // namespace kelvo
