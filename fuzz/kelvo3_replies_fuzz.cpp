// What a third-generation sensor answers: its status lines, and the dump of its memory in
// length-prefixed, CRC-checked blocks, through the readers the state machine uses on them.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "devices/kelvo3/dump_reader.h"
#include "devices/kelvo3/status_values.h"
#include "serial/serial_errors.h"

using namespace kelvo;
using namespace kelvo::kelvo3;

namespace {

// A sensor that says the fuzzer's bytes and then nothing more (a time-out).
class ScriptedLink : public LinkIo {
  public:
    explicit ScriptedLink(std::string_view said) : said_(said) {}

    asio::awaitable<std::string> readline(double) override {
        const auto end = said_.find('\n');
        if (end == std::string_view::npos) throw SerialCommTimeout();
        std::string line(said_.substr(0, end + 1));
        said_.remove_prefix(end + 1);
        co_return line;
    }
    asio::awaitable<std::string> readexactly(std::size_t n, double) override {
        if (said_.size() < n) throw SerialCommTimeout();
        std::string bytes(said_.substr(0, n));
        said_.remove_prefix(n);
        co_return bytes;
    }
    void write(std::string) override {}
    asio::awaitable<void> drain() override { co_return; }
    asio::awaitable<void> discard_input() override { co_return; }

  private:
    std::string_view said_;
};

void check_status(std::string_view reply) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start <= reply.size();) {
        const auto end = reply.find('\n', start);
        lines.emplace_back(reply.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    for (const auto* keys : {&kelvo3_status_keys(), &gateway_status_keys()}) {
        Json dev = Json::object();
        read_status_lines(lines, *keys, dev);
        for (const std::string& key : *keys)
            if (!dev.contains(key)) std::abort();
        // A byte count is never negative, whatever the sensor says.
        if (const auto used = used_bytes(dev); used && *used < 0) std::abort();
        has_hr_strap(dev);
        in_pairing_mode(dev);
    }
}

void check_dump(std::string_view said) {
    if (said.size() < 2) return;
    // The first two bytes: the memory in use the status reported.
    const std::size_t used = (static_cast<unsigned char>(said[0]) << 8) |
                             static_cast<unsigned char>(said[1]);
    ScriptedLink link(said.substr(2));
    asio::io_context context;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            try {
                const std::string dump = co_await read_dump(link, used, nullptr);
                // Only a whole memory is ever returned.
                if (dump.size() != used) std::abort();
            } catch (const DumpFailed&) {
            }
        },
        asio::detached);
    context.run();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check_status(input);
    check_dump(input);
    return 0;
}
