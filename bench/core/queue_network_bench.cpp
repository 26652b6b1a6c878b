// put/get throughput of the bus, with the 1 ms throttle pause and without it.
#include <benchmark/benchmark.h>

#include "core/queue_network.h"

namespace {

void BM_PutGet(benchmark::State& state) {
    kelvo::QueueNetwork net;
    net.set_put_pause(std::chrono::microseconds(state.range(0)));
    net.newQueue("row_COM1");
    const kelvo::Json msg = kelvo::make_call("set_progress", {42});
    for (auto _ : state) {
        net.put("row_COM1", msg);
        benchmark::DoNotOptimize(net.get("row_COM1"));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PutGet)->Arg(0)->Arg(1000)->UseRealTime();

// A burst of puts followed by one drain, as a UI queue sees it.
void BM_BurstThenDrain(benchmark::State& state) {
    kelvo::QueueNetwork net;
    net.set_put_pause(std::chrono::microseconds(0));
    net.newQueue("kelvosyncerscreen", [] {});
    const kelvo::Json msg = kelvo::make_call("set_status", {"Downloading"});
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) net.put("kelvosyncerscreen", msg);
        int n = 0;
        for (auto& m : net.gets("kelvosyncerscreen")) {
            benchmark::DoNotOptimize(m);
            ++n;
        }
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_BurstThenDrain);

}  // namespace
