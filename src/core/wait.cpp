/*
 * Scales pauses and the clock by one process-wide factor. Pauses are multiplied by it and clock
 * readings divided by it, so both stay in step: at 0.001 a 60 s pause takes 0.06 s, while
 * monotonic_seconds still advances by about 60.
 */
#include "core/wait.h"

#include <atomic>
#include <thread>

#include "core/thread.h"

namespace kelvo {
namespace {
std::atomic<double> scale{1.0};
}

double timescale() {
    return scale.load(std::memory_order_relaxed);
}
void set_timescale(double factor) {
    // Zero, negative and NaN factors become 1.0, so monotonic_seconds never divides by zero.
    scale.store(factor > 0 ? factor : 1.0, std::memory_order_relaxed);
}

void sleep_seconds(double seconds) {
    const double real = seconds * timescale();
    if (Thread* self = Thread::current()) {
        if (self->wait_stop(real)) throw ThreadStop{};
        return;
    }
    if (real > 0) std::this_thread::sleep_for(std::chrono::duration<double>(real));
}

void sleep_unchecked(double seconds) {
    const double real = seconds * timescale();
    if (real > 0) std::this_thread::sleep_for(std::chrono::duration<double>(real));
}

double monotonic_seconds() {
    using clock = std::chrono::steady_clock;
    const double real = std::chrono::duration<double>(clock::now().time_since_epoch()).count();
    return real / timescale();
}

}  // namespace kelvo
