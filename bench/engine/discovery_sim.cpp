// The discovery poll loop against kelvo-sim, through the serial transport's real port listing
// (the system's ports plus the simulator's registry of virtual ports): its CPU share of one
// core with 0 and 20 virtual sensors attached, and the time from a sensor being plugged in
// (the control request that writes it into the registry) to its worker starting.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/thread.h"
#include "core/wait.h"
#include "engine/device_list.h"
#include "engine/fsm_kelvosync_manager.h"
#include "kelvo_sim_fixture.h"

namespace {

using namespace kelvo;
using Clock = std::chrono::steady_clock;

// Takes the clock id rather than reading its own, so the bench thread can measure the manager
// thread. Whole seconds and nanoseconds are joined into one figure: 1 s and 500000000 ns give 1.5.
double thread_cpu_seconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// `count` sensors, half second generation, half third generation, all plugged in; plus one
// third-generation sensor "late" that starts unplugged.
Json world(int count) {
    Json sensors = Json::array();
    for (int i = 0; i < count; ++i) {
        char ftdi[16];
        std::snprintf(ftdi, sizeof ftdi, "zqk2B%04d", i);
        char mac[24];
        // The last two bytes carry i, so 300 would end in 01:2c, and the fourth byte stays 00,
        // which keeps these addresses apart from the ff:ff:ff ending of "late".
        std::snprintf(mac, sizeof mac, "24:6f:28:00:%02x:%02x", i / 256, i % 256);
        if (i % 2) {
            sensors.push_back({{"id", "s" + std::to_string(i)},
                               {"generation", 2},
                               {"ftdi", ftdi},
                               {"serial", std::to_string(2200000 + i)}});
        } else {
            sensors.push_back(
                {{"id", "s" + std::to_string(i)}, {"generation", 3}, {"mac", mac}, {"pid", 32768}});
        }
    }
    sensors.push_back({{"id", "late"},
                       {"generation", 3},
                       {"mac", "24:6f:28:ff:ff:ff"},
                       {"pid", 32768},
                       {"plugged", false}});
    return {{"sensors", sensors}};
}

// Workers that only report their start and then sleep, so the bench measures discovery and not
// sensor traffic. The registered bodies capture this, so the object has to stay in place as long
// as a worker can still start.
struct Workers {
    std::atomic<int> started{0};
    std::atomic<Clock::rep> last_start{0};
    WorkerRegistry registry() {
        WorkerRegistry registry;
        for (WorkerKind kind :
             {WorkerKind::FsmKelvo2SensorWorker, WorkerKind::FsmKelvo3SensorWorker}) {
            registry.add(kind, worker_thread(kind, [this](const WorkerArgs&) {
                             // Stored before the count goes up: the bench waits for started to
                             // change and then reads last_start, and in the other order it could
                             // pick up the previous worker's time.
                             last_start = Clock::now().time_since_epoch().count();
                             ++started;
                             while (true) sleep_seconds(1.0);
                         }));
        }
        return registry;
    }
};

struct RunningManager {
    Workers workers;
    std::atomic<clockid_t> cpuclock{};
    std::atomic<bool> ready{false};
    ThreadHandle thread;

    RunningManager() {
        DiscoverySetup setup = system_discovery(workers.registry());
        thread = Thread::start([this, setup] {
            clockid_t clock{};
            pthread_getcpuclockid(pthread_self(), &clock);
            cpuclock = clock;
            // Published once cpuclock has been written, and before the manager exists. When the
            // constructor returns, the clock can be read but the poll loop may not have begun.
            ready = true;
            FsmKelvoSyncManager manager(setup);
            manager.run();
        });
        while (!ready) std::this_thread::yield();
    }
    ~RunningManager() {
        thread->terminate();
        thread->join(5.0);
        // The device list belongs to the process, not to this object, so it is emptied for the
        // manager the next benchmark builds.
        reset_devicelist();
    }
};

void BM_SimPollLoopCpu(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    testing::KelvoSim sim({.world = world(count)});
    sim.export_environment();
    RunningManager manager;
    // Keeps start-up work out of the CPU figure by waiting for a worker per plugged sensor; with a
    // count of 0 it passes at once.
    while (manager.workers.started < count)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    double cpu = 0;
    double wall = 0;
    for (auto _ : state) {
        const double cpu0 = thread_cpu_seconds(manager.cpuclock);
        const auto wall0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const double seconds = std::chrono::duration<double>(Clock::now() - wall0).count();
        cpu += thread_cpu_seconds(manager.cpuclock) - cpu0;
        wall += seconds;
        state.SetIterationTime(seconds);
    }
    state.counters["cpu_percent_of_core"] = 100.0 * cpu / wall;
    state.counters["workers"] = manager.workers.started.load();
}
BENCHMARK(BM_SimPollLoopCpu)
    ->Arg(0)
    ->Arg(20)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void BM_SimPlugToWorkerStart(benchmark::State& state) {
    testing::KelvoSim sim({.world = world(0)});
    sim.export_environment();
    RunningManager manager;
    double worst = 0;
    // Shifts the plug by 0, 37, 74, 11, 48 ms and so on; 37 and 100 share no factor, so the 20
    // rounds get 20 different delays.
    int round = 0;
    for (auto _ : state) {
        const int before = manager.workers.started;
        // The plug lands at a different point of the poll cycle each time.
        std::this_thread::sleep_for(std::chrono::milliseconds((round++ * 37) % 100));
        // Taken before the request, so its round trip counts in the latency.
        const auto plugged = Clock::now();
        sim.control_post("/sensors/late/plug");
        while (manager.workers.started == before)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        // Uses the time the worker itself noted, so the 200 µs polling step above adds nothing.
        const double latency =
            std::chrono::duration<double>(Clock::duration(manager.workers.last_start.load()) -
                                          plugged.time_since_epoch())
                .count();
        worst = std::max(worst, latency);
        state.SetIterationTime(latency);
        sim.control_post("/sensors/late/unplug");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    state.counters["worst_seconds"] = worst;
}
BENCHMARK(BM_SimPlugToWorkerStart)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
