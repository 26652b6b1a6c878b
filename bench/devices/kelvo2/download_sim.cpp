// Download efficiency of the second generation: the states status, syncreset and sync of a
// real FsmReader against kelvo-sim with --pace (230400 baud, 10 bits a byte), compared with
// the rate the protocol allows: per chunk the paced command ("\ndb100\n", 0.01 s a character)
// plus the reply's bytes at the line rate. Reported: bytes/s, the protocol-limited bytes/s and
// their ratio ("efficiency").
#include <benchmark/benchmark.h>

#include <chrono>

#include "big_sensor_world.h"
#include "core/global_pickle.h"
#include "core/queue_network.h"
#include "devices/kelvo2/fsm_reader.h"
#include "engine/device_list.h"
#include "engine/semaphores.h"
#include "kelvo_sim_fixture.h"
#include "scoped_key_store.h"

namespace {

using namespace kelvo;
using namespace kelvo::kelvo2;

void BM_Kelvo2Download(benchmark::State& state) {
    // A key store of this world's own: every run's sensors hold the same memory.
    const testing::ScopedKeyStore store;
    testing::KelvoSim sim(
        {.world = big_sensor_world(static_cast<int>(state.range(0))), .pace = true});
    sim.export_environment();
    reset_devicelist();
    reset_semaphores();
    devicelist().set({"zqk2BIG01"});
    const Json inspection = sim.inspect("big");
    const double bytes = inspection["memory"]["bytes"].get<double>();
    const double records = inspection["memory"]["records"].get<double>();
    double seconds = 0;
    for (auto _ : state) {
        FsmReader fsm("zqk2BIG01", sim.port_of("big"), "zqk2BIG01");
        fsm._serial();
        fsm._status();
        fsm._syncreset();
        const auto start = std::chrono::steady_clock::now();
        fsm._sync();
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (fsm.download_tally().bytes != static_cast<std::size_t>(bytes))
            state.SkipWithError("download incomplete");
        fsm.leave();
    }
    const double chunks = std::ceil(records / kChunkSizeSync) + 1;  // the last one is empty
    const double line = 230400.0 / 10;
    const double perchunk = 7 * 0.01 + (8 + 6) / line;  // paced command, echo and end marker
    const double limited = bytes / (chunks * perchunk + bytes / line);
    state.counters["bytes"] = bytes;
    state.counters["bytes_per_s"] = bytes / seconds;
    state.counters["limited_bytes_per_s"] = limited;
    state.counters["efficiency"] = bytes / seconds / limited;
}
BENCHMARK(BM_Kelvo2Download)->Arg(600)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
