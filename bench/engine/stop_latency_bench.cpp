// How long a worker takes to end after a stop request, for each kind of wait a worker can be
// in when the user quits or a sensor is unplugged: a pause of a blocking state machine, a
// wait for a permit, a pause and a wait for the link lock of an event-loop state machine.
// The figure is the time from terminate() to the end of the thread (join), the worst of the
// iterations and their mean.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "core/bounded_semaphore.h"
#include "core/thread.h"
#include "core/wait.h"
#include "engine/async_lock.h"
#include "engine/event_loop.h"

namespace {

using namespace kelvo;
using Clock = std::chrono::steady_clock;

// Starts a worker running body, lets it settle into its wait, asks it to stop and times the
// way to its end.
void time_stops(benchmark::State& state, const std::function<void()>& body) {
    double worst = 0;
    double total = 0;
    for (auto _ : state) {
        std::atomic<bool> entered{false};
        ThreadHandle worker = Thread::start([&] {
            entered = true;
            body();
        });
        while (!entered) std::this_thread::yield();
        // Long enough for the worker to be asleep in its wait, not on its way there.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto asked = Clock::now();
        worker->terminate();
        if (!worker->join(10.0)) state.SkipWithError("the worker did not end within 10 s");
        const double seconds = std::chrono::duration<double>(Clock::now() - asked).count();
        state.SetIterationTime(seconds);
        worst = std::max(worst, seconds);
        total += seconds;
    }
    state.counters["worst_ms"] = worst * 1e3;
    state.counters["mean_ms"] = total * 1e3 / static_cast<double>(state.iterations());
}

void BM_StopDuringPause(benchmark::State& state) {
    time_stops(state, [] { sleep_seconds(60.0); });
}

void BM_StopDuringPermitWait(benchmark::State& state) {
    BoundedSemaphore semaphore(1, "bench");
    semaphore.acquire();  // held by the bench: the worker waits for ever
    time_stops(state, [&] { SemaphorePermit permit(semaphore); });
    semaphore.release();
}

void BM_StopDuringEventLoopPause(benchmark::State& state) {
    time_stops(state, [] {
        EventLoop loop;
        loop.run_until_complete(async_sleep_seconds(60.0));
    });
}

void BM_StopDuringLinkLockWait(benchmark::State& state) {
    time_stops(state, [] {
        EventLoop loop;
        AsyncLock lock;
        AsyncLockGuard held = lock.try_acquire();  // another task's exchange that never ends
        loop.run_until_complete([](AsyncLock& l) -> asio::awaitable<void> {
            AsyncLockGuard mine = co_await l.acquire(60.0);
        }(lock));
    });
}

BENCHMARK(BM_StopDuringPause)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StopDuringPermitWait)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StopDuringEventLoopPause)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StopDuringLinkLockWait)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
