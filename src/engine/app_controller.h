#pragma once
// The thread-management core of the application object: the worker threads it started
// (child_threads), their stop and start, and the commands of the "mainapp" queue. The UI
// toolkit's application object owns one and calls it on the UI thread only:
//
//   AppController app(
//       make_thread_launchers(stats_server_version_request(), system_discovery(registry)),
//       {kill, start_externalprocess});
//   app.register_queue(ui_trigger);  // the trigger runs app.drain() on the UI thread
//   app.launch_threads();            // on start; app.kill_threads() on stop
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/logger.h"
#include "core/queue_network.h"
#include "core/sandbox_path.h"
#include "core/thread.h"
#include "engine/fsm_kelvosync_manager.h"
#include "engine/version_check.h"

namespace kelvo {

struct ThreadLaunchers {
    std::function<ThreadHandle()> updater;  // LaunchFsmUpdaterThread
    std::function<ThreadHandle()> manager;  // LaunchFsmKelvoSyncManagerThread
};

// The program's launchers: the version check and discovery, each behind its own
// single-runner guard, shared by every launch.
ThreadLaunchers make_thread_launchers(StatusVersionRequest request, DiscoverySetup setup);

// What only the UI toolkit can do.
struct AppCallbacks {
    std::function<void()> kill;                                            // stops the application
    std::function<void(const std::string& appexe)> start_externalprocess;  // starts, does not wait
};

class AppController {
  public:
    AppController(ThreadLaunchers launchers, AppCallbacks callbacks,
                  std::string appname = "KelvoSync", std::string platform = toolkitplatform());

    // Creates the queue "mainapp" with trigger (the UI trigger that calls drain) as callback.
    void register_queue(QueueCallback trigger);
    // Handles every message waiting in "mainapp".
    void drain();
    // One command map: "kill", "startexternalprocess", "killthreads", "launchthreads", "ping",
    // "launchfsm", tested in this order, each present key acted on.
    void handle(const Json& msg);

    // Requests every child thread's stop, then waits up to 1 s for each; forgets them all.
    void kill_threads();
    // Stops the children, starts the version check and asks (through "mainapp") for
    // discovery to start on a later UI frame.
    void launch_threads();

    const std::vector<ThreadHandle>& child_threads() const { return child_threads_; }
    const std::string& appname() const { return appname_; }

    Logger logger{"MainApp"};

  private:
    ThreadLaunchers launchers_;
    AppCallbacks callbacks_;
    std::string appname_;
    std::string platform_;
    std::vector<ThreadHandle> child_threads_;
};

}  // namespace kelvo
