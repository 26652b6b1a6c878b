// Costs of the UtcTime text paths that run per record or per log line.
#include <benchmark/benchmark.h>

#include "core/utc_time.h"

namespace {

using kelvo::UtcTime;

void BM_GetstrDefaultFormat(benchmark::State& state) {
    // The reading 1488722527 is 2017-03-05 14:02:07 UTC, the moment that the dated texts of the
    // setstr benchmarks below spell in whole or in part.
    const UtcTime t(1488722527.123456, 3600);
    for (auto _ : state) benchmark::DoNotOptimize(t.getstr());
}
BENCHMARK(BM_GetstrDefaultFormat);

void BM_SetstrDetected(benchmark::State& state) {
    // Indexed by the benchmark argument. DenseRange(0, 3) includes both ends, so its upper bound
    // must follow the length of this list.
    static constexpr const char* kTexts[] = {"2017/03/05", "2017-03-05 14:02:07",
                                             "2017/03/05 14:02:07.123456", "2017.03.05"};
    const char* text = kTexts[state.range(0)];
    UtcTime t(0.0, 3600);
    for (auto _ : state) {
        // A text whose format is not recognised stays in the benchmark: its figure then includes
        // throwing and catching the exception, and the loop goes on.
        try {
            t.setstr(text);
        } catch (const kelvo::UnknownTimeFormat&) {
        }
        benchmark::DoNotOptimize(t);
    }
    state.SetLabel(text);
}
BENCHMARK(BM_SetstrDetected)->DenseRange(0, 3);

void BM_SetstrGivenFormat(benchmark::State& state) {
    UtcTime t(0.0, 0);
    for (auto _ : state) {
        t.setstr("14:02:07:45 03/05/17", "%H:%M:%S:%f %m/%d/%y", false);
        benchmark::DoNotOptimize(t);
    }
}
BENCHMARK(BM_SetstrGivenFormat);

// The millisecond reading behind every comparison and serialisation.
void BM_UtcReading(benchmark::State& state) {
    const UtcTime t(1488722527.123456, 0);
    for (auto _ : state) benchmark::DoNotOptimize(t.utc());
}
BENCHMARK(BM_UtcReading);

}  // namespace
