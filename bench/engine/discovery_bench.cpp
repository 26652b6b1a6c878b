// The discovery poll loop runs every 0.1 s for the life of the program: its CPU share of one
// core with 0 and 20 attached sensors, and the time from a port appearing in the listing to
// its worker starting. The port listing here is a fake (an in-memory list), so the figures
// are those of the engine itself; discovery_sim_bench measures the same against kelvo-sim.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/thread.h"
#include "core/wait.h"
#include "engine/device_list.h"
#include "engine/fsm_kelvosync_manager.h"

namespace {

using namespace kelvo;
using Clock = std::chrono::steady_clock;

double thread_cpu_seconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// An attached sensor list the benchmark changes while the manager polls it.
struct Ports {
    std::mutex lock;
    std::vector<CommPort> ports;
    void set(std::vector<CommPort> p) {
        std::lock_guard guard(lock);
        ports = std::move(p);
    }
    std::vector<CommPort> get() {
        std::lock_guard guard(lock);
        return ports;
    }
};

// Half second-generation FTDI sensors, half third-generation ones.
std::vector<CommPort> sensors(int count, int first = 0) {
    std::vector<CommPort> out;
    for (int i = first; i < first + count; ++i) {
        char serial[16];
        std::snprintf(serial, sizeof serial, "%05d", i);
        if (i % 2) {
            out.push_back({"/dev/ttyUSB" + std::to_string(i), std::string("ZQK2") + serial + "A",
                           0x0403, 0x6001});
        } else {
            out.push_back({"/dev/ttyACM" + std::to_string(i), std::string("F412FA") + serial,
                           KELVO3_VID, 0x8000});
        }
    }
    return out;
}

// Workers that idle until stopped and note when they started.
struct Workers {
    std::atomic<int> started{0};
    std::atomic<Clock::rep> last_start{0};
    WorkerRegistry registry() {
        WorkerRegistry registry;
        for (WorkerKind kind :
             {WorkerKind::FsmKelvo2SensorWorker, WorkerKind::FsmKelvo3SensorWorker}) {
            registry.add(kind, worker_thread(kind, [this](const WorkerArgs&) {
                             last_start = Clock::now().time_since_epoch().count();
                             ++started;
                             while (true) sleep_seconds(1.0);
                         }));
        }
        return registry;
    }
};

struct RunningManager {
    Ports ports;
    Workers workers;
    std::atomic<clockid_t> cpuclock{};
    std::atomic<bool> ready{false};
    ThreadHandle thread;

    RunningManager() {
        DiscoverySetup setup{
            std::make_shared<PortScanner>(PortListers{[this] { return ports.get(); }, {}}, "linux"),
            std::make_shared<const WorkerRegistry>(workers.registry())};
        thread = Thread::start([this, setup] {
            clockid_t clock{};
            pthread_getcpuclockid(pthread_self(), &clock);
            cpuclock = clock;
            ready = true;
            FsmKelvoSyncManager manager(setup);
            manager.run();
        });
        while (!ready) std::this_thread::yield();
    }
    ~RunningManager() {
        thread->terminate();
        thread->join(5.0);
        reset_devicelist();
    }
};

void BM_PollLoopCpu(benchmark::State& state) {
    RunningManager manager;
    manager.ports.set(sensors(static_cast<int>(state.range(0))));
    while (manager.workers.started < state.range(0))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    double cpu = 0;
    double wall = 0;
    for (auto _ : state) {
        const double cpu0 = thread_cpu_seconds(manager.cpuclock);
        const auto wall0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const double seconds = std::chrono::duration<double>(Clock::now() - wall0).count();
        const double used = thread_cpu_seconds(manager.cpuclock) - cpu0;
        cpu += used;
        wall += seconds;
        state.SetIterationTime(seconds);
    }
    state.counters["cpu_percent_of_core"] = 100.0 * cpu / wall;
}
BENCHMARK(BM_PollLoopCpu)
    ->Arg(0)
    ->Arg(20)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void BM_PortToWorkerStart(benchmark::State& state) {
    RunningManager manager;
    int next = 100;
    double worst = 0;
    for (auto _ : state) {
        const int before = manager.workers.started;
        // The port appears at a random point of the poll cycle.
        std::this_thread::sleep_for(std::chrono::milliseconds(next % 97));
        const auto appeared = Clock::now();
        manager.ports.set(sensors(1, next++));
        while (manager.workers.started == before)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        const double latency =
            std::chrono::duration<double>(Clock::duration(manager.workers.last_start.load()) -
                                          appeared.time_since_epoch())
                .count();
        worst = std::max(worst, latency);
        state.SetIterationTime(latency);
        manager.ports.set({});
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    state.counters["worst_seconds"] = worst;
}
BENCHMARK(BM_PortToWorkerStart)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
