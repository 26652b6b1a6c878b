#pragma once
// Runs world events later, on a thread of its own: a sensor coming back after a restart or
// a dropped link, a port cycle.
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace kelvo::sim {

class Scheduler {
  public:
    Scheduler();
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    void post(double delay_seconds, std::function<void()> task);
    // Drops what is pending and ends the thread.
    void stop();

  private:
    void run();

    std::mutex mutex_;
    std::condition_variable cv_;
    std::multimap<double, std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace kelvo::sim
