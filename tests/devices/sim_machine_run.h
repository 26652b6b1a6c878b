#pragma once
// Runs a third-generation or gateway worker against a kelvo-sim sensor the way discovery
// would: the port is added to the device list, the worker runs on its own thread, and the
// row's calls are collected from the row queue.
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/queue_network.h"
#include "core/thread.h"
#include "engine/device_list.h"
#include "engine/worker_registry.h"

namespace kelvo::testing {

class SimMachineRun {
  public:
    SimMachineRun(std::function<void(const WorkerArgs&)> worker, std::string port)
        : port_(std::move(port)), rowq_("row_" + port_) {
        qnet().newQueue(rowq_);
        devicelist().append(port_);
        WorkerArgs args;
        args.commport = port_;
        thread_ = Thread::start([worker, args] { worker(args); }, "sim-machine");
    }
    ~SimMachineRun() { stop(); }

    const std::string& port() const { return port_; }
    const std::string& dev_queue() const { return devq_ = "dev_" + port_; }

    // Waits until the row shows one of the statuses (or the worker ends).
    bool wait_status(const std::set<std::string>& statuses, double seconds = 120) {
        return wait(
            [&] {
                for (const auto& call : calls_)
                    if (call.value("fn", "") == "set_status" && !call["args"].empty() &&
                        call["args"][0].is_string() &&
                        statuses.count(call["args"][0].get<std::string>()))
                        return true;
                return false;
            },
            seconds);
    }
    // Waits until a row call matches.
    bool wait_call(const std::function<bool(const Json&)>& match, double seconds = 60) {
        return wait(
            [&] {
                for (const auto& call : calls_)
                    if (match(call)) return true;
                return false;
            },
            seconds);
    }
    bool wait_end(double seconds = 120) {
        return wait([&] { return !thread_->is_alive(); }, seconds);
    }
    // The port left: the device list no longer holds it (other runs keep theirs).
    void unplugged() {
        std::vector<std::string> rest;
        for (const auto& device : devicelist().devices())
            if (device != port_) rest.push_back(device);
        devicelist().set(rest);
    }

    void stop() {
        if (!thread_) return;
        thread_->terminate();
        thread_->join(30.0);
        drain();
        thread_.reset();
    }

    const std::vector<Json>& calls() {
        drain();
        return calls_;
    }
    // Every status text the row was sent, in order.
    std::vector<std::string> statuses() {
        std::vector<std::string> out;
        for (const auto& call : calls())
            if (call.value("fn", "") == "set_status" && !call["args"].empty() &&
                call["args"][0].is_string())
                out.push_back(call["args"][0].get<std::string>());
        return out;
    }
    void clear_calls() {
        drain();
        calls_.clear();
    }

  private:
    template <typename Pred>
    bool wait(Pred pred, double seconds) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            drain();
            if (pred()) return true;
            if (!thread_->is_alive()) {
                drain();
                return pred();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    void drain() {
        for (Json& msg : qnet().gets(rowq_)) calls_.push_back(std::move(msg));
    }

    std::string port_;
    std::string rowq_;
    mutable std::string devq_;
    ThreadHandle thread_;
    std::vector<Json> calls_;
};

}  // namespace kelvo::testing
