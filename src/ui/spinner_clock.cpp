#include "ui/spinner_clock.h"

namespace kelvo {

SpinnerClock::SpinnerClock(QObject* parent) : QObject(parent) {
    timer_.setInterval(step_ms);
    // Coarse: a spinner's step may come a little late, and the wake-ups merge with others.
    timer_.setTimerType(Qt::CoarseTimer);
    connect(&timer_, &QTimer::timeout, this, &SpinnerClock::step);
}

void SpinnerClock::set_turning(const QObject* owner, bool turning) {
    if (turning)
        turning_.insert(owner);
    else
        turning_.erase(owner);
    if (turning_.empty())
        timer_.stop();
    else if (!timer_.isActive())
        timer_.start();
}

void SpinnerClock::step() {
    step_ = (step_ + 1) % steps_per_turn;
    emit angleChanged();
}

}  // namespace kelvo
