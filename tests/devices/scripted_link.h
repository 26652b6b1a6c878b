#pragma once
// A LinkIo whose far end is a script: what the sensor says in reply to each write, and what
// it said before anyone asked. A read that the script cannot satisfy times out at once.
#include <functional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "devices/kelvo3/link_io.h"
#include "serial/serial_errors.h"

namespace kelvo::testing {

class ScriptedLink : public kelvo3::LinkIo {
  public:
    // Called with each write; returns the bytes the sensor sends back.
    std::function<std::string(const std::string& written)> respond;
    std::string incoming;              // sent by the sensor, not yet read
    std::vector<std::string> written;  // every write, in order
    int discards = 0;

    asio::awaitable<std::string> readline(double) override {
        const auto end = incoming.find('\n');
        if (end == std::string::npos) throw SerialCommTimeout("scripted: no line");
        std::string line = incoming.substr(0, end + 1);
        incoming.erase(0, end + 1);
        co_return line;
    }
    asio::awaitable<std::string> readexactly(std::size_t n, double) override {
        if (incoming.size() < n) throw SerialCommTimeout("scripted: too few bytes");
        std::string bytes = incoming.substr(0, n);
        incoming.erase(0, n);
        co_return bytes;
    }
    void write(std::string bytes) override {
        written.push_back(bytes);
        if (respond) incoming += respond(bytes);
    }
    asio::awaitable<void> drain() override { co_return; }
    asio::awaitable<void> discard_input() override {
        ++discards;
        incoming.clear();
        co_return;
    }
};

template <typename T>
T run_task(asio::awaitable<T> task) {
    asio::io_context io;
    auto result = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    return result.get();
}

}  // namespace kelvo::testing
