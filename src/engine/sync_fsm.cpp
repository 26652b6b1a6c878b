/*
 * Drives a synchronous table: run looks up the current state, calls its work and follows the
 * returned edge until exit. Failures are handled at two levels: fsmretrywrap repeats a work inside
 * its state and may let the last failure out, and run then ends, rethrows or repeats the state as
 * its variant says. Link losses and port errors are not repeated at either level.
 */
#include "engine/sync_fsm.h"

#include <stdexcept>

#include "core/thread.h"
#include "core/wait.h"
#include "engine/link_errors.h"

namespace kelvo {

SyncFsm::SyncFsm(const std::string& qname, std::optional<std::string> portname,
                 RunLoopVariant variant)
    : FsmBase(qname, std::move(portname)), variant_(variant) {}

void SyncFsm::send_state_status(const std::optional<std::string>& description) {
    qnet.put(kelvorow_qname,
             make_call("set_status", Json::array({description ? Json(*description) : Json()})));
}

void SyncFsm::retry_pause(double seconds) {
    sleep_seconds(seconds);
}

void SyncFsm::run() {
    reset_fsmdic();
    std::string next = fsmstart;
    while (true) {
        if (variant_.pass_pause > 0) sleep_seconds(variant_.pass_pause);
        threadcheckstop();
        if (const SyncState* state = fsm.find(next)) on_pass(*state);
        if (next == "exit") {
            if (variant_.exit_ends_thread) throw ThreadStop{};
            return;
        }
        bool failed = false;
        try {
            const SyncState& current = fsm.at(next);
            send_state_status(current.description);
            if (!current.quiet) info(current.name);
            // next changes only when both the work and the edge lookup succeed, so after a caught
            // failure the loop repeats the same state.
            next = fsm.target(current, current.func());
        } catch (const std::exception& e) {
            if (is_link_loss(e) || is_port_error(e)) {
                const auto refusal = port_refusal_status(e);
                if (refusal) send_state_status(refusal);
                if (!variant_.link_loss_ends_run) throw;
                if (refusal) sleep_seconds(kPortRefusalPause);
                return;
            }
            if (!variant_.repeat_failed_state) throw;
            error(e.what());
            failed = true;
        }
        if (failed && variant_.error_pause > 0) sleep_seconds(variant_.error_pause);
    }
}

SyncWork SyncFsm::fsmretrywrap(const FsmRetry& options, SyncWork work) {
    // The returned work holds this machine's pointer and must not outlive it.
    return [this, options, work = std::move(work)]() -> Edge {
        for (int x = 0; x < options.retries; ++x) {
            threadcheckstop();
            try {
                return work();
            } catch (const std::exception& e) {
                if (is_link_loss(e)) throw;
                if (is_port_error(e)) raise_link_loss(e);
                logger.warning("EDGE ERROR, TRY:(" + std::to_string(x) + ")\n" + e.what());
                if (x == options.retries - 1) {
                    // The reset takes precedence: after it the error is thrown and failedge is not
                    // looked at. A machine that offers no reset goes on to the edge or the
                    // rethrow.
                    if (options.doreset && offers_reset_device()) {
                        reset_device();
                        throw std::runtime_error("error connecting, exit");
                    }
                    error("last retry, reraise");
                    if (!options.failedge) throw;
                    return options.failedge;
                }
            }
            retry_pause(options.delay);
        }
        // Reached only when retries is below one, since the last attempt returns or throws.
        return std::nullopt;
    };
}

}  // namespace kelvo
