#pragma once
// The bus's UI trigger: a callback that any thread may call and that runs one drain on the
// UI thread at the next frame, however many calls came before it. Worker threads therefore
// never touch a widget, and a burst of updates costs one drain per frame.
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "core/queue_network.h"

namespace kelvo {

namespace detail {
struct TriggerState {
    std::function<void()> drain;  // touched on the UI thread only
    std::atomic<bool> pending{false};
    std::atomic<bool> alive{true};
};
}  // namespace detail

// The UI clock: collects the triggered drains and runs them together once per frame. It lives
// on the application's main thread for the rest of the process, because daemon worker threads
// may still call triggers while the process winds down.
class UiClock : public QObject {
    Q_OBJECT
  public:
    static UiClock& instance();

    // Frame period (about 60 frames per second).
    static constexpr int frame_ms = 16;

    // Runs every drain requested so far (tests and benchmarks call it instead of waiting for
    // the frame). Returns the number of drains run.
    int tick();
    // Drains waiting for the next frame.
    std::size_t pending_count() const { return pending_.size(); }

  private:
    friend class UiTrigger;
    UiClock();
    void request(std::shared_ptr<detail::TriggerState> state);  // UI thread

    QTimer frame_;
    QElapsedTimer since_tick_;
    std::vector<std::shared_ptr<detail::TriggerState>> pending_;
};

class UiTrigger {
  public:
    explicit UiTrigger(std::function<void()> drain);
    // Later calls of the callback do nothing (the queue outlives its consumer on the bus).
    ~UiTrigger();
    UiTrigger(const UiTrigger&) = delete;
    UiTrigger& operator=(const UiTrigger&) = delete;

    // Any thread.
    void operator()() const { fire(state_); }
    // The callback to register with the bus.
    QueueCallback callback() const;

  private:
    static void fire(const std::shared_ptr<detail::TriggerState>& state);
    std::shared_ptr<detail::TriggerState> state_;
};

}  // namespace kelvo
