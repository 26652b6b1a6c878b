/*
 * Runs state machines one after another on the calling thread, with a fresh object for each run,
 * so no member state carries over to the next.
 */
#include "engine/worker_loop.h"

#include "core/thread.h"
#include "engine/link_errors.h"

namespace kelvo {

void fsm_worker_loop(const FsmFactory& make, WorkerLoopVariant variant) {
    while (true) {
        ThreadCheckStop();
        try {
            std::unique_ptr<FsmBase> fsm = make();
            // Declared after fsm, so it is destroyed first, while the object it refers to still
            // exists.
            FsmScope scope(*fsm);
            fsm->run_to_end();
        } catch (const std::exception& e) {
            if (is_link_loss(e) || is_port_error(e)) return;
            throw;
        }
        if (!variant.repeat_runs) return;
    }
}

}  // namespace kelvo
