/*
 * Starts and stops the worker threads and carries out the commands that arrive on the "mainapp"
 * queue. drain passes each message to handle, which can call kill_threads, launch_threads or the
 * manager launcher; handles of started threads collect in child_threads_ until kill_threads clears
 * them. launch_threads starts the updater itself but only queues the manager's launch, so the
 * manager starts when a later drain handles that message.
 */
#include "engine/app_controller.h"

#include "core/system_calls.h"
#include "core/text_helpers.h"

namespace kelvo {

ThreadLaunchers make_thread_launchers(StatusVersionRequest request, DiscoverySetup setup) {
    // Held by shared pointer, so copies of a launcher keep using the same guard.
    auto updater_guard = std::make_shared<SingleRunnerGuard>();
    auto manager_guard = std::make_shared<SingleRunnerGuard>();
    return ThreadLaunchers{[request = std::move(request), updater_guard] {
                               return LaunchFsmUpdaterThread(request, updater_guard);
                           },
                           [setup = std::move(setup), manager_guard] {
                               return LaunchFsmKelvoSyncManagerThread(setup, manager_guard);
                           }};
}

AppController::AppController(ThreadLaunchers launchers, AppCallbacks callbacks, std::string appname,
                             std::string platform)
    : launchers_(std::move(launchers)),
      callbacks_(std::move(callbacks)),
      appname_(std::move(appname)),
      platform_(std::move(platform)) {}

void AppController::register_queue(QueueCallback trigger) {
    qnet().newQueue("mainapp", std::move(trigger));
}

void AppController::drain() {
    for (const Json& msg : qnet().gets("mainapp")) handle(msg);
}

void AppController::handle(const Json& msg) {
    if (!msg.is_object()) {
        logger.debug("mainapp: not a command map: " + msg.dump());
        return;
    }
    // The keys are tested independently: a map with both "killthreads" and "launchthreads" does
    // both, and "kill" does not keep the later keys from being handled.
    if (msg.contains("kill")) {
        if (callbacks_.kill) {
            callbacks_.kill();
        } else {
            logger.warning("kill: no application to stop");
        }
    }
    if (auto it = msg.find("startexternalprocess"); it != msg.end()) {
        if (callbacks_.start_externalprocess) {
            callbacks_.start_externalprocess(value_text(*it));
        } else {
            logger.warning("startexternalprocess: not available");
        }
    }
    if (msg.contains("killthreads")) kill_threads();
    if (msg.contains("launchthreads")) launch_threads();
    if (auto it = msg.find("ping"); it != msg.end()) {
        write_whole(sys::kStdout, "got ping, send pong " + appname_ + "\n");
        // The value of "ping" names the queue that gets the pong.
        qnet().put(value_text(*it), Json{{"pong", appname_}});
    }
    if (msg.contains("launchfsm")) {
        ThreadHandle handle = launchers_.manager();
        child_threads_.push_back(handle);
        logger.info("Launching LaunchFsmKelvoSyncManagerThread: " +
                    std::to_string(handle->ident()));
    }
}

void AppController::kill_threads() {
    // All threads are asked to stop before the first join, so they can wind down side by side. The
    // joins run in turn, so three threads that do not end can hold the caller for about 3 s.
    for (const ThreadHandle& handle : child_threads_) {
        logger.info("Terminating " + std::to_string(handle->ident()));
        handle->terminate();
    }
    for (const ThreadHandle& handle : child_threads_) {
        handle->join(1.0);
        logger.info("Terminated " + std::to_string(handle->ident()));
    }
    child_threads_.clear();
}

void AppController::launch_threads() {
    logger.info("launch_threads");
    // Comes before the iOS check, so a launch there still stops children started earlier through
    // "launchfsm".
    kill_threads();
    if (platform_ == "ios") return;  // no worker threads on iOS
    ThreadHandle handle = launchers_.updater();
    child_threads_.push_back(handle);
    logger.info("Launching LaunchFsmUpdaterThread: " + std::to_string(handle->ident()));
    qnet().put("mainapp", Json{{"launchfsm", "launchfsm"}});
}

}  // namespace kelvo
