#pragma once
// The requests a ProcessRequests handler has received, for its tests on each platform.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "core/process_requests.h"

namespace kelvo::testing {

class RequestsSeen {
  public:
    ProcessRequests::Handler handler() {
        return [this](ProcessRequest request) {
            const std::lock_guard hold(mutex_);
            seen_.push_back(request);
            changed_.notify_all();
        };
    }
    // The requests once there are count of them, or as many as arrived within a bound far
    // above any delivery time.
    std::vector<ProcessRequest> wait_for(std::size_t count) {
        std::unique_lock hold(mutex_);
        changed_.wait_for(hold, std::chrono::seconds(20), [&] { return seen_.size() >= count; });
        return seen_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<ProcessRequest> seen_;
};

}  // namespace kelvo::testing
