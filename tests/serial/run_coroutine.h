#pragma once
// Runs one coroutine on an event loop until it ends and hands back its result or failure.
#include <future>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace kelvo::testing {

template <typename T>
T run_coroutine(asio::io_context& io, asio::awaitable<T> coroutine) {
    std::future<T> result = asio::co_spawn(io, std::move(coroutine), asio::use_future);
    io.restart();
    io.run();
    return result.get();
}

}  // namespace kelvo::testing
