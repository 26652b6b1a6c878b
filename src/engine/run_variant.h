#pragma once
// How the run loop and the worker loop of a state machine kind behave where the kinds
// differ (the synchronous and the event-loop kinds share these choices).

namespace kelvo {

struct RunLoopVariant {
    // Reaching "exit" ends the thread as a stop request does; otherwise the run just ends.
    bool exit_ends_thread = true;
    // An error in a state (not a stop, not a link loss) is logged and the same state runs
    // again after error_pause seconds; otherwise it is passed on and ends the run.
    bool repeat_failed_state = true;
    double error_pause = 0.0;
    // Each further failure of the same state in a row doubles the pause, up to this; a
    // state that keeps failing must not hammer a server or a sensor once a second for ever.
    double error_pause_max = 0.0;
    // A link loss ends the run normally (the worker builds a fresh object); otherwise it is
    // passed on like any other error.
    bool link_loss_ends_run = true;
    // Pause at the head of every pass, before the stop check.
    double pass_pause = 0.0;
};

// The kinds of the system.
// Second generation: a failed state runs again at once; a link loss starts a fresh object.
inline constexpr RunLoopVariant kSecondGenerationRun{};
// First generation: every error, link loss included, ends the run and the thread; "exit"
// ends the run.
inline constexpr RunLoopVariant kFirstGenerationRun{
    .exit_ends_thread = false, .repeat_failed_state = false, .link_loss_ends_run = false};
// Third generation and gateway (event loop): 0.1 s per pass, 1 s before a failed state
// runs again, growing to 16 s while it keeps failing.
inline constexpr RunLoopVariant kEventLoopRun{
    .error_pause = 1.0, .error_pause_max = 16.0, .pass_pause = 0.1};

struct WorkerLoopVariant {
    // Build a new state machine object after each run; otherwise one run per thread.
    bool repeat_runs = true;
};

inline constexpr WorkerLoopVariant kRepeatingWorker{};
inline constexpr WorkerLoopVariant kSingleRunWorker{.repeat_runs = false};

}  // namespace kelvo
