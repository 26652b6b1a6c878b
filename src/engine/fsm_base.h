#pragma once
// The base of every device state machine: its queue on the bus with the dispatch of calls
// from the sensor's row, the row queue name, log lines cut to a maximum length and mirrored
// into the console screen, the retry warning hook and the loading-overlay messages.
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/logger.h"
#include "core/queue_network.h"

namespace kelvo {

// Longest message a state machine logs or mirrors, on the given operating system.
std::size_t default_logmaxlen(const std::string& sysplatform);

// The first maxchars characters (UTF-8 code points) of text.
std::string cut_text(const std::string& text, std::size_t maxchars);

class FsmBase {
  public:
    // qname is the state machine's queue name; "{}" in it is filled with the port name.
    // The row queue is "row_" + the port name. The queue is (re)created empty; calls put
    // into it wait there until the object is entered.
    FsmBase(const std::string& qname, std::optional<std::string> portname);
    virtual ~FsmBase();
    FsmBase(const FsmBase&) = delete;
    FsmBase& operator=(const FsmBase&) = delete;

    const std::string qname;
    const std::string kelvorow_qname;
    Logger logger;
    QueueNetwork& qnet;
    std::size_t logmaxlen;
    // The data map of one run.
    Json fsmdic = Json::object();

    // Runs this object to its end: one run of the state machine (the worker loop calls it
    // once per object).
    virtual void run_to_end() = 0;

    // Entering the object's scope, once it is fully built: from now on row calls are
    // dispatched to it, those that arrived during construction first. Called once, by
    // FsmScope.
    void enter();
    // Leaving the object's scope: row calls are no longer dispatched to it, then the kind's
    // own clean-up (on_leave) runs. Called once, by FsmScope.
    void leave();

    // Drains the queue and dispatches every call message (runs on the putting thread).
    void queue_callback();

    void debug(const std::string& msg);
    void info(const std::string& msg);
    void warn(const std::string& msg);
    void error(const std::string& msg);

    // Warning hook for command retries: logs the error, refreshes the progress where the
    // kind offers it, pauses 0.25 s.
    void _wrapwarn(const std::exception& error);

    void loadingoverlay_show(const std::string& status = "Loading...");
    void loadingoverlay_dismiss();

    void threadcheckstop() const;

    // Whether the sensor is still plugged in: what a row's unplug check asks before its work.
    virtual bool isstillpluggedin() const { return true; }

  protected:
    using Operation = std::function<void(const Json& args, const Json& kwargs)>;

    // A row call run at once on the draining thread.
    void add_operation(const std::string& fn, Operation op);
    // An asynchronous row call: `post` hands the call to the state machine's event loop
    // (it must only post, never run the work itself). Dropped when there is no loop.
    void add_loop_operation(const std::string& fn, Operation post);

    virtual bool has_loop() const { return false; }
    virtual void on_leave() {}

    // Optional operations of a state machine kind.
    virtual bool offers_progress_update() const { return false; }
    virtual void set_progress_update() {}

  private:
    void log_and_mirror(const char* level, const std::string& msg);
    void detach_queue();

    struct Dispatch;
    std::shared_ptr<Dispatch> dispatch_;
};

// Enters a state machine object and leaves it on every way out of its scope.
class FsmScope {
  public:
    explicit FsmScope(FsmBase& fsm) : fsm_(fsm) { fsm_.enter(); }
    ~FsmScope();
    FsmScope(const FsmScope&) = delete;
    FsmScope& operator=(const FsmScope&) = delete;

  private:
    FsmBase& fsm_;
};

}  // namespace kelvo
