#pragma once
// The asynchronous state machine kinds (third generation, gateway): the run loop is a task on
// an event loop owned by the worker thread, so that calls from the sensor's row run between
// the awaits of the states.
#include <functional>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "engine/event_loop.h"
#include "engine/fsm_base.h"
#include "engine/run_variant.h"
#include "engine/state.h"

namespace kelvo {

using AsyncWork = std::function<asio::awaitable<Edge>()>;
using AsyncState = BasicState<AsyncWork>;
using AsyncStateTable = BasicStateTable<AsyncWork>;

class AsyncFsm : public FsmBase {
  public:
    AsyncFsm(const std::string& qname, std::optional<std::string> portname,
             RunLoopVariant variant = kEventLoopRun);

    AsyncStateTable fsm;
    std::string fsmstart = "serial";
    // A state that the run loop takes instead of the next one (set by a row call).
    std::optional<std::string> nxtstate_override;
    // The state now running.
    std::string current_state;

    // The run loop, a task on the object's event loop. A failed state runs again after a
    // pause that doubles with each failure in a row (up to the kind's limit); a state whose
    // row bounds its repeats is left by its failure edge after the last.
    asio::awaitable<void> run();
    // Runs `run` on the object's event loop on the calling thread until it ends.
    void start_async_loop();
    void run_to_end() override { start_async_loop(); }

    EventLoop& loop() { return loop_; }

  protected:
    using AsyncOperation = std::function<asio::awaitable<void>(Json args, Json kwargs)>;
    // A row call that runs as a new task on the event loop.
    void add_async_operation(const std::string& fn, AsyncOperation op);

    // Sends the state's description to the row; by default the row call "set_status".
    virtual asio::awaitable<void> send_state_status(std::optional<std::string> description);
    virtual void reset_fsmdic() { fsmdic = Json::object(); }

    bool has_loop() const override { return true; }
    // Leaving the object stops its loop and destroys the row calls still pending, while
    // the whole object (which they refer to) still exists.
    void on_leave() override { loop_.shutdown(); }

  private:
    RunLoopVariant variant_;
    EventLoop loop_;
};

}  // namespace kelvo
