#include "app/program_setup.h"

#include "devices/kelvo1/kelvo1_worker.h"
#include "devices/kelvo2/kelvo2_worker.h"
#include "devices/kelvo3/workers.h"

namespace kelvo {

WorkerRegistry program_workers() {
    WorkerRegistry registry;
    // Each sensor generation registers its state machine worker here as it arrives.
    register_kelvo1_worker(registry);
    register_kelvo2_worker(registry);
    kelvo3::register_workers(registry);
    return registry;
}

ThreadLaunchers program_launchers() {
    return make_thread_launchers(stats_server_version_request(),
                                 system_discovery(program_workers()));
}

}  // namespace kelvo
