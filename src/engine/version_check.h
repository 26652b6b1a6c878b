#pragma once
// The version check: asks the stats server once whether a newer program version exists and
// tells the main screen, which then shows the upgrade link.
#include <functional>
#include <memory>

#include "core/json.h"
#include "core/thread.h"
#include "engine/single_runner.h"

namespace kelvo {

// GET "/kelvosync/check_status_version" with {"kelvosync_version": version} through the
// server request layer; returns the reply's JSON (null when the reply had none).
using StatusVersionRequest = std::function<Json(const std::string& kelvosync_version)>;

// The request of the program: the stats server's endpoint, without a caller logger.
StatusVersionRequest stats_server_version_request();

// The check itself: one request; {"kelvosync_upgrade_version": version} goes to
// "kelvosyncerscreen" unless the version is "". A reply without that text field is an error.
void check_status_version(const StatusVersionRequest& request);

// Starts the check on a new worker thread behind the single-runner guard. A failure ends the
// thread, reported on standard error, with no message to the screen.
ThreadHandle LaunchFsmUpdaterThread(StatusVersionRequest request,
                                    std::shared_ptr<SingleRunnerGuard> guard);

}  // namespace kelvo
