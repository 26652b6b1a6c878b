// Cost of the pingpong exchange on the system-port link against a pseudo-terminal peer:
// the CPU a silent exchange burns while it waits out its time-out, and the round trip of a
// short exchange.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "serial/serial_sys.h"

namespace {

// A sensor on a pty: silent, or answering every line with an echo and "-ok-".
class PtySensor {
  public:
    explicit PtySensor(bool answers) {
        char name[256] = {};
        if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty");
        path_ = name;
        termios ios{};
        ::tcgetattr(slave_, &ios);
        ::cfmakeraw(&ios);
        ::tcsetattr(slave_, TCSANOW, &ios);
        if (answers) thread_ = std::thread([this] { answer(); });
    }
    ~PtySensor() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(master_);
        ::close(slave_);
    }
    const std::string& path() const { return path_; }

  private:
    void answer() {
        std::string line;
        while (!stop_) {
            pollfd ready{master_, POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0) continue;
            char buffer[256];
            const ssize_t got = ::read(master_, buffer, sizeof buffer);
            if (got <= 0) continue;
            line.append(buffer, static_cast<std::size_t>(got));
            if (line.find('\n') == std::string::npos) continue;
            line.clear();
            static const std::string reply = "<ver\r\nserial=zqk2ABCDE\r\n-ok-\r\n";
            if (::write(master_, reply.data(), reply.size()) < 0) return;
        }
    }

    int master_ = -1;
    int slave_ = -1;
    std::string path_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

double thread_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A 5-second exchange with a sensor that never answers: CPU of the waiting thread as a share
// of one core.
void BM_SilentExchangeCpu(benchmark::State& state) {
    PtySensor sensor(false);
    kelvo::SerialSys link(sensor.path(), 230400);
    link.opencomm();
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        const double cpu_start = thread_cpu_seconds();
        const auto wall_start = std::chrono::steady_clock::now();
        try {
            link.pingpong("ver\n", 0, "<ver", "-ok-", 5.0);
        } catch (const std::runtime_error&) {
            // "Timeout": the point of the exercise
        }
        cpu += thread_cpu_seconds() - cpu_start;
        wall +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    }
    state.counters["cpu_percent_of_core"] = 100.0 * cpu / wall;
    state.counters["cpu_ms"] = 1000.0 * cpu;
}
BENCHMARK(BM_SilentExchangeCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// "ver\n" out, echo and "-ok-" back, against a peer that answers at once.
void BM_ShortExchangeRoundTrip(benchmark::State& state) {
    PtySensor sensor(true);
    kelvo::SerialSys link(sensor.path(), 230400);
    link.opencomm();
    for (auto _ : state) {
        benchmark::DoNotOptimize(link.pingpong("ver\n", 0, "<ver", "-ok-", 1.0));
    }
}
BENCHMARK(BM_ShortExchangeRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
