/*
 * Asks the stats server once for an upgrade version and passes a usable answer on to the
 * "kelvosyncerscreen" queue. The request comes in as a callable, so the check itself does not
 * depend on how the server is reached. The thread launcher moves that callable into its body and
 * runs the check there; a malformed reply leaves the check as an exception.
 */
#include "engine/version_check.h"

#include <stdexcept>

#include "cloud/stats_server.h"
#include "core/build_config.h"
#include "core/logger.h"
#include "core/queue_network.h"

namespace kelvo {

StatusVersionRequest stats_server_version_request() {
    return
        [](const std::string& version) { return StatsServer().check_status_version(version).json; };
}

void check_status_version(const StatusVersionRequest& request) {
    const Json reply = request(kVersion);
    // A null reply fails here too, before a field is looked up in it.
    if (!reply.is_object())
        throw std::runtime_error("check_status_version: the reply holds no JSON map");
    auto version = reply.find("kelvosync_upgrade_version");
    if (version == reply.end())
        throw std::runtime_error("check_status_version: no kelvosync_upgrade_version");
    // Only a text is a version; anything else would show a link to a version that does not exist.
    if (!version->is_string())
        throw std::runtime_error("check_status_version: kelvosync_upgrade_version is no text");
    if (version->get<std::string>().empty()) return;
    qnet().put("kelvosyncerscreen", Json{{"kelvosync_upgrade_version", *version}});
}

ThreadHandle LaunchFsmUpdaterThread(StatusVersionRequest request,
                                    std::shared_ptr<SingleRunnerGuard> guard) {
    // The closure owns the request, because the thread can outlive this call.
    return launch_single_runner("FsmUpdater", std::move(guard),
                                [request = std::move(request)](const Logger&, const std::string&) {
                                    check_status_version(request);
                                });
}

}  // namespace kelvo
