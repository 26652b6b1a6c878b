#include "ui/ui_trigger.h"

#include <QCoreApplication>
#include <QThread>

namespace kelvo {

UiClock& UiClock::instance() {
    // Never destroyed: see the class comment.
    static UiClock* clock = [] {
        auto* created = new UiClock;
        if (auto* app = QCoreApplication::instance(); app && created->thread() != app->thread())
            created->moveToThread(app->thread());
        return created;
    }();
    return *clock;
}

UiClock::UiClock() : frame_(this) {
    frame_.setSingleShot(true);
    frame_.setTimerType(Qt::PreciseTimer);
    connect(&frame_, &QTimer::timeout, this, [this] { tick(); });
    since_tick_.start();
}

void UiClock::request(std::shared_ptr<detail::TriggerState> state) {
    pending_.push_back(std::move(state));
    if (frame_.isActive()) return;
    // The next frame boundary: at once when the last frame is long past, otherwise one
    // frame period after it, so that a burst is coalesced into one drain per frame.
    const qint64 elapsed = since_tick_.elapsed();
    frame_.start(elapsed >= frame_ms ? 0 : static_cast<int>(frame_ms - elapsed));
}

int UiClock::tick() {
    frame_.stop();
    since_tick_.restart();
    std::vector<std::shared_ptr<detail::TriggerState>> due;
    due.swap(pending_);
    int ran = 0;
    for (const auto& state : due) {
        // Cleared before the drain: a message put while draining is taken by this drain or
        // triggers the next one, never neither.
        state->pending.store(false, std::memory_order_release);
        if (!state->alive.load(std::memory_order_acquire) || !state->drain) continue;
        state->drain();
        ++ran;
    }
    return ran;
}

UiTrigger::UiTrigger(std::function<void()> drain)
    : state_(std::make_shared<detail::TriggerState>()) {
    state_->drain = std::move(drain);
    UiClock::instance();  // created on the UI thread, before any worker can fire
}

UiTrigger::~UiTrigger() {
    state_->alive.store(false, std::memory_order_release);
}

QueueCallback UiTrigger::callback() const {
    return [state = state_] { fire(state); };
}

void UiTrigger::fire(const std::shared_ptr<detail::TriggerState>& state) {
    if (!state->alive.load(std::memory_order_acquire)) return;
    if (state->pending.exchange(true, std::memory_order_acq_rel)) return;
    UiClock& clock = UiClock::instance();
    QMetaObject::invokeMethod(
        &clock, [state, &clock] { clock.request(state); }, Qt::QueuedConnection);
}

}  // namespace kelvo
