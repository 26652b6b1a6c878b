#pragma once
// The synchronous state machine kinds (first and second generation): a state table whose
// works run on the worker thread, the retry wrapper around each work, and the run loop.
#include <functional>
#include <optional>
#include <string>

#include "engine/fsm_base.h"
#include "engine/run_variant.h"
#include "engine/state.h"

namespace kelvo {

using SyncWork = std::function<Edge()>;
using SyncState = BasicState<SyncWork>;
using SyncStateTable = BasicStateTable<SyncWork>;

// Options of fsmretrywrap; docyleport and logfaillst are accepted and have no effect.
struct FsmRetry {
    int retries = 1;
    double delay = 1.0;
    bool doreset = false;
    bool docyleport = false;
    std::optional<std::string> failedge = std::nullopt;
    bool logfaillst = true;
};

class SyncFsm : public FsmBase {
  public:
    SyncFsm(const std::string& qname, std::optional<std::string> portname,
            RunLoopVariant variant = kSecondGenerationRun);

    SyncStateTable fsm;
    std::string fsmstart = "serial";

    // The run loop: from fsmstart until "exit", a stop, or (per variant) an error.
    void run();
    void run_to_end() override { run(); }

    // Wraps a state's work in the state retry rules: a stop check before each attempt,
    // stops and link losses pass at once, other failures are warned, retried after `delay`,
    // and the last one resets the device, returns `failedge` or is passed on.
    SyncWork fsmretrywrap(const FsmRetry& options, SyncWork work);

  protected:
    // Runs at the head of every pass for the state about to run (also for "exit" when it has
    // a state object), before the exit test.
    virtual void on_pass(const SyncState&) {}
    // Sends the state's description to the row; by default the row call "set_status".
    virtual void send_state_status(const std::optional<std::string>& description);
    virtual bool offers_reset_device() const { return false; }
    virtual void reset_device() {}
    // The pause between two attempts of the retry wrapper.
    virtual void retry_pause(double seconds);
    virtual void reset_fsmdic() { fsmdic = Json::object(); }

  private:
    RunLoopVariant variant_;
};

}  // namespace kelvo
