#pragma once
// Starts kelvo-sim (the simulated world) for an integration test and stops it again.
//
//   kelvo::testing::KelvoSim sim;                      // default world
//   kelvo::testing::KelvoSim sim({.world = my_world});  // a world of the test's own
//   sim.export_environment();   // KELVOSYNC_VIRTUAL_PORTS, KELVOSYNC_SERVER_URL,
//   KELVOSYNC_S3_ENDPOINT sim.port_of("kelvo2");      // the sensor's pseudo-terminal
//   sim.control_post("/sensors/kelvo2/unplug");
//
// The simulator runs in a folder of its own (dir()), removed when the object ends.
#include <sys/types.h>

#include <optional>
#include <string>

#include "core/json.h"

namespace kelvo::testing {

class KelvoSim {
  public:
    struct Options {
        std::optional<Json> world;  // without: the default world
        bool pace = false;          // pace each port to its generation's baud rate
        double ready_timeout = 20.0;
        // Start the program with no arguments at all (default world, its own temporary
        // folder); `world` and `pace` are then ignored.
        bool bare = false;
    };

    KelvoSim();
    explicit KelvoSim(const Options& options);
    ~KelvoSim();
    KelvoSim(const KelvoSim&) = delete;
    KelvoSim& operator=(const KelvoSim&) = delete;

    static std::string executable();
    // The default world as a world file, for tests that start from it and change a little.
    static Json default_world();

    const Json& ready_line() const { return ready_; }
    std::string registry() const { return ready_.value("registry", ""); }
    std::string server_url() const { return ready_.value("server", ""); }
    std::string s3_url() const { return ready_.value("s3", ""); }
    std::string control_url() const { return ready_.value("control", ""); }
    const std::string& dir() const { return dir_; }
    pid_t pid() const { return pid_; }

    // The registry file as it is now.
    Json ports() const;
    // The pseudo-terminal of a sensor (empty while it is unplugged).
    std::string port_of(const std::string& sensor_id) const;

    // Sets the environment variables through which the application finds this world.
    void export_environment() const;

    struct Reply {
        int status = 0;  // 0: no reply
        std::string body;
        Json json;  // the body parsed, or null
    };
    // One request to a service of the world ("control", "server" or "s3").
    Reply request(const std::string& service, const std::string& method, const std::string& path,
                  const std::string& body = {},
                  const std::string& content_type = "application/json") const;

    // Control API helpers; they throw std::runtime_error unless the reply is 2xx.
    Json control_get(const std::string& path) const;
    Json control_post(const std::string& path, const Json& body = Json::object()) const;
    Json control_delete(const std::string& path) const;
    Json inspect(const std::string& sensor_id) const {
        return control_get("/sensors/" + sensor_id);
    }
    Json journal(const std::string& service = {}) const;

    // SIGTERM, then waits (SIGKILL after 10 s). Returns the exit status (128 + signal when
    // killed). Called by the destructor when not called before.
    int stop();

  private:
    std::string dir_;
    pid_t pid_ = -1;
    Json ready_;
    int exit_status_ = -1;
};

}  // namespace kelvo::testing
