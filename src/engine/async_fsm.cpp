/*
 * Runs a table of coroutine states one after another on an event loop, with row calls as further
 * tasks on the same loop. start_async_loop keeps its thread in run, which awaits a state's work
 * and lets the returned edge choose the next state. When the work fails, the variant's settings
 * decide whether the error leaves run, the run ends or the state is tried again.
 */
#include "engine/async_fsm.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "core/thread.h"
#include "engine/link_errors.h"

namespace kelvo {

AsyncFsm::AsyncFsm(const std::string& qname, std::optional<std::string> portname,
                   RunLoopVariant variant)
    : FsmBase(qname, std::move(portname)), variant_(variant) {}

void AsyncFsm::add_async_operation(const std::string& fn, AsyncOperation op) {
    add_loop_operation(fn, [this, fn, op = std::move(op)](const Json& args, const Json& kwargs) {
        // The task holds its own copies of op, args and kwargs, so it does not depend on this
        // call's arguments staying alive. Its errors are logged under the call's name and do not
        // reach run.
        loop_.post([op, args, kwargs] { return op(args, kwargs); },
                   [this, fn](std::exception_ptr error) {
                       try {
                           std::rethrow_exception(error);
                       } catch (const std::exception& e) {
                           logger.error(fn + ": " + e.what());
                       } catch (const ThreadStop&) {
                           // The run task notices the stop too.
                       }
                   });
    });
}

asio::awaitable<void> AsyncFsm::send_state_status(std::optional<std::string> description) {
    qnet.put(kelvorow_qname,
             make_call("set_status", Json::array({description ? Json(*description) : Json()})));
    co_return;
}

void AsyncFsm::start_async_loop() {
    loop_.run_until_complete(run());
}

namespace {

// The pause before a failed state runs again, after its failures-th failure in a row.
double failure_pause(const RunLoopVariant& variant, int failures) {
    if (variant.error_pause <= 0) return 0;
    // With error_pause 2 and error_pause_max 60, failures in a row give pauses of 2, 4, 8, 16, 32
    // and then 60. The exponent stops at 30, which keeps the power bounded however long the
    // failures go on.
    const double pause = variant.error_pause * std::pow(2.0, std::min(failures - 1, 30));
    return std::max(variant.error_pause, std::min(pause, variant.error_pause_max));
}

}  // namespace

asio::awaitable<void> AsyncFsm::run() {
    reset_fsmdic();
    std::string next = fsmstart;
    // Failures in a row per state; a state that ends with an edge starts again from none.
    std::map<std::string, int> failures;
    while (true) {
        if (variant_.pass_pause > 0) co_await async_sleep_seconds(variant_.pass_pause);
        threadcheckstop();
        // Tested before the override is read, so a row call cannot redirect a run whose last edge
        // led to "exit".
        if (next == "exit") {
            if (variant_.exit_ends_thread) throw ThreadStop{};
            co_return;
        }
        // No co_await inside a handler: the outcome is noted and acted on after it.
        bool failed = false;
        bool linklost = false;
        std::optional<std::string> refusal;
        try {
            // Taken once and then cleared; it also replaces the retry of a failed state.
            if (nxtstate_override) {
                next = *nxtstate_override;
                nxtstate_override.reset();
            }
            const AsyncState& current = fsm.at(next);
            co_await send_state_status(current.description);
            if (!current.quiet) info(current.name);
            current_state = current.name;
            const Edge edge = co_await current.func();
            // next moves on only after the work has succeeded, so after a failure it still names
            // the failed state, which the counting below relies on.
            next = fsm.target(current, edge);
            failures.erase(current.name);
        } catch (const std::exception& e) {
            if (is_link_loss(e) || is_port_error(e)) {
                if (!variant_.link_loss_ends_run) throw;
                refusal = port_refusal_status(e);
                linklost = true;
            } else {
                if (!variant_.repeat_failed_state) throw;
                error(e.what());
                failed = true;
            }
        }
        if (refusal) {
            co_await send_state_status(refusal);
            co_await async_sleep_seconds(kPortRefusalPause);
        }
        if (linklost) co_return;
        if (!failed) continue;
        const int count = ++failures[next];
        const AsyncState* state = fsm.find(next);
        // With repeats at 3, the first three failures run the state again and the fourth takes the
        // failure edge. Without a bound or a failure edge, the state keeps being retried.
        if (state && state->repeats && state->failedge && count > *state->repeats) {
            warn(next + " failed " + std::to_string(count) + " times, going on without it");
            failures.erase(next);
            next = fsm.target(*state, state->failedge);
            continue;
        }
        if (const double pause = failure_pause(variant_, count); pause > 0)
            co_await async_sleep_seconds(pause);
    }
}

}  // namespace kelvo
