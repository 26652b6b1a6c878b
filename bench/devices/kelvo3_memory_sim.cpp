// Peak memory of the third generation's road with a 1 MiB memory, as the second generation's
// is measured (bench/devices/kelvo2/memory_sim.cpp): a real worker against kelvo-sim (unpaced)
// from the plug-in to "Ready" after the upload was acknowledged and the memory cleared. Memory
// is the heap in use (allocator sizes); the figure is the peak beyond what was in use before,
// as a multiple of the sensor's bytes.
#include <benchmark/benchmark.h>

#include "core/queue_network.h"
#include "devices/kelvo3/worker.h"
#include "devices/sim_machine_run.h"
#include "engine/device_list.h"
#include "engine/issued_names.h"
#include "engine/semaphores.h"
#include "heap_meter.h"
#include "kelvo_sim_fixture.h"
#include "scoped_key_store.h"

namespace {

using namespace kelvo;

constexpr int kMemoryBytes = 1 << 20;

// One sensor holding an hour of records of two kinds filled up to the memory's size, as the
// fleet's third-generation sensors do.
Json world() {
    return Json{{"sensors",
                 {{{"id", "big"},
                   {"generation", 3},
                   {"mac", "24:6f:28:a1:c0:01"},
                   {"fwid", 300},
                   {"serial", "3000417"},
                   {"org", 5},
                   {"xapps", "imu gps"},
                   {"batstat", "full"},
                   {"domga", 0},
                   {"memory",
                    {{"generate",
                      {{"bytes", kMemoryBytes},
                       {"sessions",
                        {{{"start", {{"days_ago", 1}, {"at_hour", 17}}},
                          {"seconds", 3600},
                          {"kinds", {{"20", 1}, {"32", 2}}}}}},
                       {"seed", 1000}}}}},
                   {"server",
                    {{"userid", 100},
                     {"username", "Player"},
                     {"xapps", {"imu", "gps"}},
                     {"fwid", 300},
                     {"serial", "3000500"},
                     {"orgid", 6},
                     {"lcloffset", 3600},
                     {"domga", 0}}}}}}};
}

void BM_Kelvo3RoadPeakMemory(benchmark::State& state) {
    double peak = 0, bytes = 0;
    for (auto _ : state) {
        reset_qnet();
        reset_semaphores();
        reset_devicelist();
        reset_issued_s3names();
        // A key store of this world's own: every run's sensor holds the same memory.
        const testing::ScopedKeyStore store;
        testing::KelvoSim sim({.world = world(), .ready_timeout = 60});
        sim.export_environment();
        bytes = sim.inspect("big")["memory"]["bytes"].get<double>();
        const std::size_t before = bench::heap_in_use();
        bench::reset_heap_peak();
        {
            testing::SimMachineRun run(kelvo3::FsmKelvo3SensorWorker, sim.port_of("big"));
            if (!run.wait_status({"Ready"}, 600))
                state.SkipWithError("the sensor did not reach Ready");
            if (sim.inspect("big")["memory"]["bytes"] != 0)
                state.SkipWithError("the sensor was not cleared");
            peak = static_cast<double>(bench::heap_peak() - before) / bytes;
            run.stop();
        }
    }
    state.counters["bytes"] = bytes;
    state.counters["peak_x_bytes"] = peak;
}
BENCHMARK(BM_Kelvo3RoadPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
