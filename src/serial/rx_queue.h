#pragma once
// Received text handed from a link to its echo thread.
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace kelvo {

class RxQueue {
  public:
    void put(std::string text) {
        std::lock_guard lock(mutex_);
        texts_.push_back(std::move(text));
    }
    std::optional<std::string> take() {
        std::lock_guard lock(mutex_);
        if (texts_.empty()) return std::nullopt;
        std::string text = std::move(texts_.front());
        texts_.pop_front();
        return text;
    }

  private:
    std::mutex mutex_;
    std::deque<std::string> texts_;
};

}  // namespace kelvo
