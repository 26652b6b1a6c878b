// Peak memory of the second generation from the first chunk of a download to the
// acknowledged upload: the states sync, preupload, s3getcredentials, s3upload and
// s3uploadcomplete of a real FsmReader against kelvo-sim (unpaced, waits scaled down). Memory
// is the heap in use (allocator sizes), counted by the formats benchmark's heap meter; the
// figure is the peak beyond what was in use before, as a multiple of the sensor's bytes.
#include <benchmark/benchmark.h>

#include "big_sensor_world.h"
#include "core/global_pickle.h"
#include "core/queue_network.h"
#include "core/wait.h"
#include "devices/kelvo2/fsm_reader.h"
#include "engine/device_list.h"
#include "engine/semaphores.h"
#include "heap_meter.h"
#include "kelvo_sim_fixture.h"
#include "scoped_key_store.h"

namespace {

using namespace kelvo;
using namespace kelvo::kelvo2;

void BM_Kelvo2SyncToAcknowledgedUpload(benchmark::State& state) {
    // A key store of this world's own: every run's sensors hold the same memory.
    const testing::ScopedKeyStore store;
    testing::KelvoSim sim({.world = big_sensor_world(static_cast<int>(state.range(0)))});
    sim.export_environment();
    reset_devicelist();
    reset_semaphores();
    devicelist().set({"zqk2BIG01"});
    const Json inspection = sim.inspect("big");
    const double bytes = inspection["memory"]["bytes"].get<double>();
    ScopedTimescale fast(0.05);
    double peak = 0, payload = 0, prepared = 0;
    for (auto _ : state) {
        FsmReader fsm("zqk2BIG01", sim.port_of("big"), "zqk2BIG01");
        fsm._serial();
        fsm._status();
        fsm._syncreset();
        fsm.fsmdic["userid"] = 7;
        fsm.fsmdic["product"] = "kelvo2";
        const std::size_t before = bench::heap_in_use();
        bench::reset_heap_peak();
        fsm._sync();
        if (fsm.download_tally().bytes != static_cast<std::size_t>(bytes))
            state.SkipWithError("download incomplete");
        const double downloaded = static_cast<double>(bench::heap_peak() - before) / bytes;
        if (fsm._preupload() != "next") state.SkipWithError("the upload was not prepared");
        payload = static_cast<double>(fsm.datadump.size()) / bytes;
        prepared = static_cast<double>(bench::heap_peak() - before) / bytes;
        for (Edge (FsmReader::*step)() :
             {&FsmReader::_s3getcredentials, &FsmReader::_s3upload, &FsmReader::_s3uploadcomplete})
            if ((fsm.*step)() != "next") state.SkipWithError("the upload did not go through");
        state.counters["download_peak_x_bytes"] = downloaded;
        peak = static_cast<double>(bench::heap_peak() - before) / bytes;
        fsm.leave();
    }
    state.counters["bytes"] = bytes;
    state.counters["peak_x_bytes"] = peak;
    state.counters["payload_x_bytes"] = payload;         // the compressed payload
    state.counters["prepared_peak_x_bytes"] = prepared;  // up to the payload written
}
BENCHMARK(BM_Kelvo2SyncToAcknowledgedUpload)
    ->Arg(58000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
