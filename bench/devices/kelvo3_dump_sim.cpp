// The third generation's dump against a kelvo-sim sensor paced to 921600 baud: the throughput
// of our block protocol against the rate the protocol allows at that speed (every block's
// length, bytes and CRC on the wire, 10 bits per byte; the commands go the other way).
#include <benchmark/benchmark.h>

#include <chrono>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "cloud/text_codec.h"
#include "devices/kelvo3/dump_reader.h"
#include "devices/kelvo3/link_io.h"
#include "kelvo_sim_fixture.h"
#include "serial/async_serial.h"

namespace {

using namespace kelvo;

constexpr std::size_t kMemory = 512 * 1024;
constexpr double kBaud = 921600;

std::string memory() {
    std::string bytes(kMemory, '\0');
    // 31 is odd, so any 256 neighbouring bytes within a stretch take every value once. The i /
    // 4093 term shifts the pattern by one at each multiple of 4093, so the memory does not simply
    // repeat every 256 bytes.
    for (std::size_t i = 0; i < kMemory; ++i)
        bytes[i] = static_cast<char>((i * 31 + i / 4093) & 0xFF);
    return bytes;
}

double protocol_seconds(std::size_t bytes) {
    // Rounds up, as a partly filled last block carries the same 6 bytes of length and CRC as a
    // full one.
    const std::size_t blocks = (bytes + kelvo3::kDumpBlockMax - 1) / kelvo3::kDumpBlockMax;
    const double wire_bytes = static_cast<double>(bytes + blocks * 6 + 2 + 14);
    // At 10 bits a byte the line carries 92160 bytes a second, so the 524288 memory bytes alone
    // take about 5.69 s.
    return wire_bytes * 10 / kBaud;
}

void BM_Kelvo3DumpPaced(benchmark::State& state) {
    const Json world = {{"sensors",
                         {{{"id", "kelvo3"},
                           {"generation", 3},
                           {"mac", "24:6f:28:a1:b2:c3"},
                           {"memory", {{"base64", base64_encode(memory())}}}}}}};
    testing::KelvoSim sim({.world = world, .pace = true});
    const std::string port = sim.port_of("kelvo3");
    asio::io_context io;
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // This only queues the coroutine; it starts inside io.run() below, on this thread.
        auto result = asio::co_spawn(
            io,
            [&]() -> asio::awaitable<std::string> {
                SerialConnection link = co_await open_serial_connection(port, 921600);
                kelvo3::StreamLinkIo io_link(link.reader, link.writer);
                std::string dump = co_await kelvo3::read_dump(io_link, kMemory, {});
                link.transport->close();
                co_return dump;
            },
            asio::use_future);
        // A context whose run() has ended for lack of work stays stopped. Without the restart, the
        // second iteration's run() would return at once and result.get() would wait forever.
        io.restart();
        io.run();
        // Rethrows whatever the coroutine threw.
        const std::string dump = result.get();
        // The time covers opening and closing the port as well as the dump.
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (dump.size() != kMemory) state.SkipWithError("incomplete dump");
        state.SetIterationTime(seconds);
        total += seconds;
    }
    const double per_run = total / static_cast<double>(state.iterations());
    state.counters["bytes_per_second"] = kMemory / per_run;
    // A share of 1 means the dump ran at the protocol's limit; time spent beyond the wire time
    // lowers it.
    state.counters["protocol_limit_share"] = protocol_seconds(kMemory) / per_run;
}
BENCHMARK(BM_Kelvo3DumpPaced)->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace
