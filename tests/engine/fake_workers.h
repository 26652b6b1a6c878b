#pragma once
// Test workers for discovery: each records its start and runs until stopped, or ends at once
// when the test says so.
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/thread.h"
#include "core/wait.h"
#include "engine/worker_registry.h"

namespace kelvo::testing {

// Waits (in real time, bounded) until cond holds.
template <typename Cond>
bool eventually(Cond cond, double seconds = 20.0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

struct WorkerStart {
    WorkerKind kind;
    WorkerArgs args;
    ThreadHandle thread;
};

class FakeWorkers {
  public:
    // Registers every kind except those in `missing`.
    WorkerRegistry registry(const std::set<WorkerKind>& missing = {}) {
        WorkerRegistry registry;
        for (WorkerKind kind :
             {WorkerKind::FsmKelvoSensorWorker, WorkerKind::FsmKelvo2SensorWorker,
              WorkerKind::FsmKelvo3SensorWorker, WorkerKind::FsmKelvoGtwSensorWorker}) {
            if (missing.count(kind)) continue;
            registry.add(kind, [this, kind](const WorkerArgs& args) {
                ThreadHandle thread =
                    Thread::start([this, args] { body(args); }, worker_name(kind));
                std::lock_guard lock(lock_);
                starts_.push_back({kind, args, thread});
                return thread;
            });
        }
        return registry;
    }

    // Workers started from now on for this port (commport or portid) end at once.
    void end_at_once(const std::string& port) {
        std::lock_guard lock(lock_);
        ending_.insert(port);
    }
    void keep_running(const std::string& port) {
        std::lock_guard lock(lock_);
        ending_.erase(port);
    }

    std::vector<WorkerStart> starts() const {
        std::lock_guard lock(lock_);
        return starts_;
    }
    int running() const {
        int n = 0;
        for (const WorkerStart& start : starts()) n += start.thread->is_alive();
        return n;
    }
    // Stops every worker still running and waits for them.
    void stop_all() {
        for (const WorkerStart& start : starts()) start.thread->terminate();
        for (const WorkerStart& start : starts()) start.thread->join(20.0);
    }

  private:
    void body(const WorkerArgs& args) {
        {
            std::lock_guard lock(lock_);
            if (ending_.count(args.commport) || ending_.count(args.portid)) return;
        }
        while (true) sleep_seconds(1.0);
    }

    mutable std::mutex lock_;
    std::vector<WorkerStart> starts_;
    std::set<std::string> ending_;
};

}  // namespace kelvo::testing
