#include "app/program_setup.h"

#include "devices/gateway/worker.h"
#include "devices/kelvo1/worker.h"
#include "devices/kelvo2/worker.h"
#include "devices/kelvo3/worker.h"

namespace kelvo {

WorkerRegistry program_workers() {
    WorkerRegistry registry;
    // Each sensor generation registers its state machine worker here as it arrives.
    kelvo1::register_worker(registry);
    kelvo2::register_worker(registry);
    kelvo3::register_worker(registry);
    gateway::register_worker(registry);
    return registry;
}

ThreadLaunchers program_launchers() {
    return make_thread_launchers(stats_server_version_request(),
                                 system_discovery(program_workers()));
}

}  // namespace kelvo
