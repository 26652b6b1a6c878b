#pragma once
// The one wait facility: every pause of the state machines, retries and links goes through
// here, so a test can run 60 s retry pauses in milliseconds (time scale) and a stop request
// is noticed during a pause instead of after it.
#include <chrono>

namespace kelvo {

// Factor applied to every wait (1.0 in the program). Tests set it, for example 0.001.
double timescale();
void set_timescale(double factor);

// RAII: sets a time scale for the life of the object and restores the previous one.
class ScopedTimescale {
  public:
    explicit ScopedTimescale(double factor) : previous_(timescale()) { set_timescale(factor); }
    ~ScopedTimescale() { set_timescale(previous_); }
    ScopedTimescale(const ScopedTimescale&) = delete;
    ScopedTimescale& operator=(const ScopedTimescale&) = delete;

  private:
    double previous_;
};

// Pauses `seconds` (scaled). On a Thread, a stop request ends the pause early and raises
// ThreadStop; elsewhere it is a plain sleep.
void sleep_seconds(double seconds);

// Pauses `seconds` (scaled) without any stop check (pacing that must not be cut short).
void sleep_unchecked(double seconds);

// A monotonic clock reading in seconds, for time-outs measured in scaled time.
double monotonic_seconds();

}  // namespace kelvo
