// kelvo-sim with --pace: how long a bootloader page, a dump block, an OTA block, an MGA chunk
// and a record chunk take over the paced ports, against the line-rate arithmetic (10 bits
// per byte, both directions). Counters: `line_rate_ms` (the arithmetic) and `measured_ms`
// (the mean of the iterations; also the benchmark's manual time).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "kelvo_sim_fixture.h"
#include "pty_talker.h"

using kelvo::Json;
using kelvo::testing::KelvoSim;
using kelvo::testing::PtyTalker;

namespace {

// One simulator serves the benchmarks here, started on first use, so the state that one benchmark
// leaves in a sensor is what the next one finds.
KelvoSim& paced_world() {
    static std::unique_ptr<KelvoSim> sim = [] {
        KelvoSim::Options o;
        o.pace = true;
        return std::make_unique<KelvoSim>(o);
    }();
    return *sim;
}

// A start and a stop bit frame each 8-bit byte: 1026 bytes at 230400 baud take 10260 bit times,
// about 44.5 ms.
double line_ms(size_t bytes, int baud) {
    return static_cast<double>(bytes) * 10.0 / baud * 1000.0;
}

// Most significant byte first: 5120 with width 2 gives 0x14 0x00. Bits beyond the width are
// dropped, so a two-byte value wraps at 65536.
std::string be_bytes(unsigned long v, size_t width) {
    std::string out;
    for (size_t i = width; i-- > 0;) out += static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
}

using Clock = std::chrono::steady_clock;

// Runs `exchange` (which returns the bytes that crossed the line) per iteration and reports.
template <typename Exchange>
void measure(benchmark::State& state, int baud, Exchange exchange) {
    double total_ms = 0.0;
    size_t bytes = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        size_t crossed = exchange();
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // The exchanges return 0 for a missing or refused reply, so a failed run ends here rather
        // than passing for a fast one.
        if (crossed == 0) {
            state.SkipWithError("the exchange failed");
            return;
        }
        state.SetIterationTime(seconds);
        total_ms += seconds * 1000.0;
        // Keeps the last size only, so line_rate_ms holds for the iterations as a whole when they
        // move the same number of bytes.
        bytes = crossed;
    }
    state.counters["line_rate_ms"] = line_ms(bytes, baud);
    state.counters["measured_ms"] = total_ms / static_cast<double>(state.iterations());
    state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_BootloaderPage(benchmark::State& state) {
    PtyTalker port(paced_world().port_of("kelvo2"));
    port.exchange("\nbb\n", "@", 1.0, 0.01);
    // Layout is a leading 8, 1024 data bytes and a checksum byte, the low 8 bits of the sum of all
    // before it. The data repeat every 256 bytes; i = 20 gives 260, stored as 4.
    std::string page(1026, '\0');
    page[0] = 8;
    unsigned sum = 8;
    for (size_t i = 1; i <= 1024; ++i) {
        page[i] = static_cast<char>(i * 13);
        sum += static_cast<unsigned char>(page[i]);
    }
    page[1025] = static_cast<char>(sum & 0xff);
    measure(state, 230400, [&]() -> size_t {
        state.PauseTiming();
        port.exchange("*\n", "+");
        state.ResumeTiming();
        std::string reply = port.exchange(page, "-ok-", 1.5);
        return reply.find("-ok-") == std::string::npos ? 0 : page.size() + reply.size();
    });
}
BENCHMARK(BM_BootloaderPage)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_RecordChunk(benchmark::State& state) {
    // Back from the bootloader of the page benchmark to the application.
    paced_world().control_post("/sensors/kelvo2/status", {{"app_valid", true}});
    paced_world().control_post("/sensors/kelvo2/reset");
    PtyTalker port(paced_world().port_of("kelvo2"));
    port.read_until("==Kelvo==", 3.0);
    port.exchange("\nreadreset\n", "-ok-", 1.0, 0.01);
    measure(state, 230400, [&]() -> size_t {
        state.PauseTiming();
        port.purge();
        port.write("\ndb100", 0.01);  // paced, as the application does
        state.ResumeTiming();
        port.write("\n");
        std::string reply = port.read_until("-ok-", 1.0);
        return reply.find("-ok-") == std::string::npos ? 0 : 1 + reply.size();
    });
}
BENCHMARK(BM_RecordChunk)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_DumpBlock(benchmark::State& state) {
    PtyTalker port(paced_world().port_of("kelvo3"), 921600);
    port.exchange("dumpstart\n", "ackdumpstart");
    measure(state, 921600, [&]() -> size_t {
        port.write("dump\n");
        std::string block = port.read_exact(2 + 4096 + 4, 1.0);
        // A full block is 2 + 4096 + 4 = 4102 bytes, and a shorter read counts as failed. With the
        // 5 bytes of the command, 4107 cross the line, about 44.6 ms at 921600 baud.
        return block.size() == 4102 ? 5 + block.size() : 0;
    });
}
BENCHMARK(BM_DumpBlock)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

void BM_OtaBlock(benchmark::State& state) {
    PtyTalker port(paced_world().port_of("kelvo3"), 921600);
    port.exchange("otastart\n", "ackotastart");
    std::string data(4096, '\x5a');
    unsigned index = 0;
    measure(state, 921600, [&]() -> size_t {
        // index lives outside the lambda, so it counts up by one per block through the run.
        std::string sent = "ota\n" + be_bytes(index++, 2) + be_bytes(5120, 2) + data;
        port.write(sent);
        std::string ack = port.read_exact(4, 1.0);
        // Four bytes are an acknowledgement unless they start with ERR, which makes the block a
        // failure.
        return ack.size() == 4 && ack.rfind("ERR", 0) != 0 ? sent.size() + 4 : 0;
    });
}
BENCHMARK(BM_OtaBlock)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

void BM_MgaChunk(benchmark::State& state) {
    PtyTalker port(paced_world().port_of("kelvo3"), 921600);
    port.exchange("mgastart\n", "ackmgastart");
    std::string chunk(5120, '\xb5');
    measure(state, 921600, [&]() -> size_t {
        // 4 command bytes, 2 length bytes and 5120 of data, with the 4-byte answer, make 5130,
        // about 55.7 ms.
        std::string sent = "mga\n" + be_bytes(chunk.size(), 2) + chunk;
        port.write(sent);
        std::string ack = port.read_exact(4, 1.0);
        return ack.size() == 4 ? sent.size() + 4 : 0;
    });
}
BENCHMARK(BM_MgaChunk)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace
