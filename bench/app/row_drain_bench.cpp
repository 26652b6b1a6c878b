// UI-thread time of one frame that drains a burst of 1000 row calls spread over 20 rows, with
// the layouts loaded and drawing the rows (offscreen), so that every binding the calls touch
// is updated inside the measured time. Reported over 300 bursts: mean wall time (the time
// column), wall p50, p99 and max, and the UI thread's CPU time p50 and p99.
#include <benchmark/benchmark.h>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickWindow>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "core/queue_network.h"
#include "ui/kelvo_syncer_screen.h"
#include "ui/layout_files.h"
#include "ui/top_app_container.h"
#include "ui/ui_trigger.h"

namespace {

using namespace kelvo;

constexpr int kRows = 20;
constexpr int kCalls = 1000;

struct Window {
    QQuickWindow window;
    QQmlEngine engine;
    TopAppContainer container;
    std::unique_ptr<Layouts> layouts;
    QQuickItem* root = nullptr;

    Window() {
        qnet().newQueue("mainapp");
        window.resize(800, 600);
        layouts = std::make_unique<Layouts>(engine);
        root = layouts->create_root(&container, window.contentItem());
        window.show();
        Json sensors = Json::object();
        for (int i = 0; i < kRows; ++i) {
            const std::string port = "ttyV" + std::to_string(i);
            sensors[port] = Json{{"portid", port}, {"commport", port}};
        }
        qnet().put("kelvosyncerscreen", Json{{"kelvosensors", sensors}});
        QCoreApplication::processEvents();
        UiClock::instance().tick();
    }
    ~Window() { delete root; }
};

Json burst_call(int i) {
    switch (i % 4) {
        case 0:
            return make_call("set_status", Json::array({"Download " + std::to_string(i)}));
        case 1:
            return make_call("set_progress", Json::array({i % 101}));
        case 2:
            return make_call("set_username", Json::array({"User " + std::to_string(i)}));
        default:
            return make_call("set_status_spinner", Json::array({(i / 4) % 2 == 0}));
    }
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[index];
}

double thread_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

void BM_DrainBurstOf1000RowCallsOver20Rows(benchmark::State& state) {
    qnet().set_put_pause(std::chrono::microseconds(0));
    // One window for every repetition; loading the layouts is not what is measured.
    static Window* window = new Window;
    benchmark::DoNotOptimize(window);
    static int round = 0;
    std::vector<double> ms;
    std::vector<double> cpu;
    for (auto _ : state) {
        for (int i = 0; i < kCalls; ++i)
            qnet().put("row_ttyV" + std::to_string(i % kRows), burst_call(i + round * kCalls));
        // The trigger requests reach the clock (without letting its frame timer run).
        QCoreApplication::sendPostedEvents(&UiClock::instance());
        const double cpu_start = thread_cpu_ms();
        const auto start = std::chrono::steady_clock::now();
        const int drains = UiClock::instance().tick();
        const auto end = std::chrono::steady_clock::now();
        cpu.push_back(thread_cpu_ms() - cpu_start);
        if (drains != kRows) state.SkipWithError("the burst did not take one drain per row");
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        // Let the frame render, as the next burst would find it.
        QCoreApplication::processEvents();
        ++round;
    }
    state.counters["calls"] = kCalls;
    if (!ms.empty()) {
        state.counters["p50_ms"] = percentile(ms, 0.50);
        state.counters["p99_ms"] = percentile(ms, 0.99);
        state.counters["max_ms"] = *std::max_element(ms.begin(), ms.end());
        // The UI thread's own CPU time: what the drain costs, without the time other
        // processes of a busy machine take the core away.
        state.counters["cpu_p50_ms"] = percentile(cpu, 0.50);
        state.counters["cpu_p99_ms"] = percentile(cpu, 0.99);
    }
}

BENCHMARK(BM_DrainBurstOf1000RowCallsOver20Rows)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(300);

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
