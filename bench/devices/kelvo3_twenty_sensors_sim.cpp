// Twenty third-generation sensors plugged in at once against kelvo-sim paced to 921600 baud:
// the wall time until every one has been dumped, uploaded, cleared and brought up to date,
// against the bound that pacing and the sync semaphore allow; then the CPU the program spends
// while the twenty sit in their watching loops.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "cloud/text_codec.h"
#include "core/build_config.h"
#include "core/queue_network.h"
#include "devices/kelvo3/dump_reader.h"
#include "devices/kelvo3/worker.h"
#include "devices/sim_machine_run.h"
#include "engine/device_list.h"
#include "engine/issued_names.h"
#include "engine/semaphores.h"
#include "kelvo_sim_fixture.h"
#include "scoped_key_store.h"

namespace {

using namespace kelvo;

constexpr std::size_t kMemory = 256 * 1024;
constexpr double kBaud = 921600;
constexpr double kIdleSeconds = 10;

std::string memory_of(int seed) {
    std::string bytes(kMemory, '\0');
    for (std::size_t i = 0; i < kMemory; ++i)
        bytes[i] = static_cast<char>((i * 31 + i / 4093 + static_cast<std::size_t>(seed)) & 0xFF);
    return bytes;
}

// The dump of one memory on the wire: every block's length, bytes and CRC, the closing length.
double dump_wire_seconds(std::size_t bytes) {
    const std::size_t blocks = (bytes + kelvo3::kDumpBlockMax - 1) / kelvo3::kDumpBlockMax;
    return static_cast<double>(bytes + blocks * 6 + 2) * 10 / kBaud;
}

Json world(int sensor_count) {
    Json sensors = Json::array();
    for (int i = 0; i < sensor_count; ++i) {
        char mac[32];
        std::snprintf(mac, sizeof mac, "24:6f:28:a1:c0:%02x", i);
        sensors.push_back({{"id", "s" + std::to_string(i)},
                           {"generation", 3},
                           {"mac", mac},
                           {"fwid", 300},
                           {"serial", "3000417"},
                           {"org", 5},
                           {"xapps", "imu gps"},
                           {"batstat", "full"},
                           {"domga", 1},
                           {"memory", {{"base64", base64_encode(memory_of(i))}}},
                           {"server",
                            {{"userid", 100 + i},
                             {"username", "Player " + std::to_string(i)},
                             {"xapps", {"imu", "gps"}},
                             {"fwid", 300},
                             {"serial", std::to_string(3000500 + i)},
                             {"orgid", 6},
                             {"lcloffset", 3600},
                             {"domga", 1}}}});
    }
    return Json{
        {"server",
         {{"objects", {{{"key", "mga_ano.ubx.z"}, {"mga", {{"messages", 96}, {"seed", 7}}}}}}}},
        {"sensors", sensors}};
}

double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// One sensor gives the road's own time; twenty show what running them at once adds.
void BM_Kelvo3SensorsPaced(benchmark::State& state) {
    const int kSensors = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        reset_qnet();
        reset_semaphores();
        reset_devicelist();
        reset_issued_s3names();
        // A key store of this world's own: every run's sensors hold the same memory.
        const testing::ScopedKeyStore store;
        testing::KelvoSim sim({.world = world(kSensors), .pace = true, .ready_timeout = 60});
        sim.export_environment();
        state.ResumeTiming();

        const auto start = std::chrono::steady_clock::now();
        std::vector<std::unique_ptr<testing::SimMachineRun>> runs;
        for (int i = 0; i < kSensors; ++i)
            runs.push_back(std::make_unique<testing::SimMachineRun>(
                kelvo3::FsmKelvo3SensorWorker, sim.port_of("s" + std::to_string(i))));
        for (auto& run : runs) {
            if (!run->wait_status({"Ready"}, 600)) {
                state.SkipWithError("a sensor did not reach Ready");
                return;
            }
        }
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(wall);

        // Every sensor uploaded and cleared.
        for (int i = 0; i < kSensors; ++i) {
            if (sim.inspect("s" + std::to_string(i))["memory"]["bytes"] != 0) {
                state.SkipWithError("a sensor was not cleared");
                return;
            }
        }

        // The watching loops, left alone.
        const double cpu_before = process_cpu_seconds();
        const auto idle_start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(kIdleSeconds));
        const double idle_wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - idle_start).count();
        const double idle_cpu = process_cpu_seconds() - cpu_before;

        // Ten dumps at once (the sync semaphore), each at the paced line rate: the waves after
        // the first add to the road of one sensor.
        const double waves = std::ceil(static_cast<double>(kSensors) / kelvosyncersyncsemaphorenum);
        const double bound = waves * dump_wire_seconds(kMemory);
        state.counters["wall_seconds"] = wall;
        state.counters["dump_bound_seconds"] = bound;
        state.counters["idle_cpu_percent_of_one_core"] = 100 * idle_cpu / idle_wall;

        state.PauseTiming();
        for (auto& run : runs) run->stop();
        runs.clear();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Kelvo3SensorsPaced)
    ->Arg(1)
    ->Arg(20)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
