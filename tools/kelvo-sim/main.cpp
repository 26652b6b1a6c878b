// kelvo-sim: the simulated world of KelvoSync. Virtual sensors on pseudo-terminals, the
// FTDI chips in front of them, the stats server and an S3 endpoint, all on 127.0.0.1.
// When ready it prints one JSON line {"registry", "server", "s3", "control"} and runs
// until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include "control_api.h"
#include "core/file_system.h"
#include "http_front.h"
#include "journal.h"
#include "object_store.h"
#include "s3_server.h"
#include "sensor_link.h"
#include "simulator.h"
#include "stats_server.h"
#include "world.h"

namespace fs = std::filesystem;
using namespace kelvo;
using namespace kelvo::sim;

namespace {

const char* kUsage =
    "usage: kelvo-sim [--world FILE] [--dir DIR] [--pace]\n"
    "  --world FILE  the world to simulate (JSON, see tools/kelvo-sim/README.md);\n"
    "                without it a default world with one sensor of each generation\n"
    "  --dir DIR     where the port registry and the stored objects go (default: a\n"
    "                temporary folder, removed at exit)\n"
    "  --pace        pace each port's output to its generation's baud rate\n"
    "  --print-default-world  print the default world (a world file) and exit\n";

// An empty world selects the built-in default world, and an empty dir selects a temporary folder
// that is deleted on exit.
struct Args {
    std::string world;
    std::string dir;
    bool pace = false;
};

// Returns false after printing the usage text when an argument is not understood, which main turns
// into exit status 2. Help and the default-world dump end the process right here with status 0,
// before any folder or port exists.
bool parse_args(int argc, char** argv, Args& args) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // The i + 1 < argc test keeps argv[++i] in range. With "--world" as the last argument the
        // test fails, no later branch matches, and it is reported as unknown.
        if ((a == "--world" || a == "--dir") && i + 1 < argc) {
            (a == "--world" ? args.world : args.dir) = argv[++i];
        } else if (a == "--pace") {
            args.pace = true;
        } else if (a == "--print-default-world") {
            std::cout << default_world().dump(2) << "\n";
            std::exit(0);
        } else if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            std::exit(0);
        } else {
            std::cerr << "kelvo-sim: unknown argument " << a << "\n" << kUsage;
            return false;
        }
    }
    return true;
}

// Both failures, an unreadable file and bad JSON, become invalid_argument with the path in the
// message, so main can print one line and exit with 2.
Json read_world(const std::string& path) {
    std::string text;
    // read gives a true value on failure, so the throw belongs to the error case.
    if (kelvo::file_system().read(path, text))
        throw std::invalid_argument("cannot read world file " + path);
    try {
        return Json::parse(text);
    } catch (const std::exception& e) {
        throw std::invalid_argument("world file " + path + " is not JSON: " + e.what());
    }
}

// Runs one HttpFront on its own thread. The order is bind, then start, then stop; url() is
// meaningful only after bind has stored the port. The HttpFront is borrowed and has to outlive
// this object.
class Service {
  public:
    Service(HttpFront& http, const char* name) : http_(http), name_(name) {}
    bool bind() {
        // Small request/answer pairs (control calls, parts' headers) must not wait on Nagle.
        http_.set_tcp_nodelay(true);
        // The system picks a free port, so several simulators can run side by side. Binding is
        // separate from listening so that main knows all the ports before it serves a request.
        port_ = http_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) std::cerr << "kelvo-sim: cannot bind the " << name_ << " port\n";
        return port_ > 0;
    }
    void start() {
        // listen_after_bind occupies the thread until stop() is called. The lambda holds this, so
        // the Service has to stay in place while the thread runs.
        thread_ = std::thread([this] { http_.listen_after_bind(); });
    }
    void stop() {
        http_.stop();
        // Destroying a joinable std::thread terminates the process, so the join has to come first.
        // A service that was never started has nothing to join and passes through.
        if (thread_.joinable()) thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    HttpFront& http_;
    const char* name_;
    int port_ = 0;
    std::thread thread_;
};

// A request body that stopped short never reaches a handler; the journal still shows it.
void journal_incomplete_bodies(HttpFront& http, Journal& journal, const std::string& service) {
    // The callback keeps a reference to the journal but its own copy of the service name, so the
    // journal has to outlive the HttpFront.
    http.on_incomplete_body([&journal, service](const IncompleteBody& r) {
        // Splits the target at the first question mark: "/a?b=1" gives path "/a" and query "b=1".
        // Without one, q is npos, substr(0, npos) keeps the whole target, and the query stays
        // empty.
        size_t q = r.target.find('?');
        std::string path = r.target.substr(0, q);
        std::string query = q == std::string::npos ? std::string() : r.target.substr(q + 1);
        journal.add(service, r.method, path, query, Json{{"bytes", r.received}}, 0,
                    Json{{"incomplete_body",
                          {{"expected", r.expected},
                           {"received", r.received},
                           {"reason", r.reason},
                           {"content_encoding", r.content_encoding}}}});
    });
}

}  // namespace

int main(int argc, char** argv) {
    Args args;
    if (!parse_args(argc, argv, args)) return 2;

    // Signals are taken by sigwait below; every thread started from here inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // SIGHUP is included so that closing the terminal also goes through the orderly shutdown and
    // removes the temporary folder.
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    World world;
    Simulator::Options sim_options;
    std::vector<std::pair<std::string, std::string>> secrets;
    // Everything that depends on the world file is parsed in this block, so a bad file ends with
    // status 2 before anything is created on disk.
    try {
        Json json = args.world.empty() ? default_world() : read_world(args.world);
        world = load_world(json, wall_now());
        secrets = world_secrets(json);
        // The credentials as issued, defaults included.
        for (const auto& [what, value] :
             {std::pair<std::string, std::string>{"server/credentials/secretkey",
                                                  world.db.credentials.secretkey},
              {"server/credentials/sessiontoken", world.db.credentials.sessiontoken}}) {
            // Compares by value, not by label, so a credential already listed by world_secrets is
            // not added twice. Empty values are skipped below.
            const bool known = std::any_of(secrets.begin(), secrets.end(),
                                           [&](const auto& s) { return s.second == value; });
            if (!value.empty() && !known) secrets.emplace_back(what, value);
        }
        Simulator::apply_usb_options(json.value("usb", Json()), sim_options);
    } catch (const std::exception& e) {
        std::cerr << "kelvo-sim: " << e.what() << "\n";
        return 2;
    }

    fs::path dir;
    bool temporary = args.dir.empty();
    std::error_code ec;
    if (temporary) {
        // mkdtemp replaces the six X characters inside pattern itself, which is why dir is taken
        // from pattern only after the call.
        std::string pattern = (fs::temp_directory_path(ec) / "kelvo-sim-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            std::cerr << "kelvo-sim: cannot make a temporary folder\n";
            return 1;
        }
        dir = pattern;
    } else {
        dir = fs::absolute(args.dir, ec);
        fs::create_directories(dir, ec);
        // The error codes above are not examined one by one; this single test covers a failed
        // creation as well as a path that names a plain file.
        if (!fs::is_directory(dir)) {
            std::cerr << "kelvo-sim: cannot use folder " << args.dir << "\n";
            return 1;
        }
    }

    // The inner block makes the store, servers and simulator go out of scope before the folder
    // they use is removed. Within it, declaration order matters: later objects hold references to
    // earlier ones.
    int status = 0;
    {
        Journal journal;
        // The secrets are handed over before any server is installed, so they are in place before
        // the first journal entry.
        journal.set_secrets(secrets);
        ObjectStore store(dir / "s3");
        for (const auto& b : world.buckets) store.create_bucket(b);
        for (const auto& o : world.objects)
            store.put(o.bucket, o.key, o.data, o.content_type, o.content_encoding);

        StatsServer stats(world.db, journal,
                          [&store](const std::string& bucket, const std::string& key) {
                              return store.head(bucket, key);
                          });
        // The lookup asks the stats server for its current credentials on each call and returns
        // nothing unless the access key matches, so both services share one source.
        S3Server s3(store, journal,
                    [&stats](const std::string& access_key) -> std::optional<Credentials> {
                        Credentials c = stats.credentials();
                        if (c.accesskey == access_key) return c;
                        return std::nullopt;
                    });

        HttpFront server_http, s3_http, control_http;
        stats.install(server_http);
        s3.install(s3_http);
        journal_incomplete_bodies(server_http, journal, "server");
        journal_incomplete_bodies(s3_http, journal, "s3");
        Service server_service(server_http, "stats server");
        Service s3_service(s3_http, "S3");
        Service control_service(control_http, "control");
        // All three ports are bound before the simulator is built, because its options need the
        // control URL.
        if (!server_service.bind() || !s3_service.bind() || !control_service.bind()) return 1;

        sim_options.registry = dir / "ports.json";
        sim_options.control_url = control_service.url();
        sim_options.pace = args.pace || world.pace;
        sim_options.journal = &journal;
        // The sensors are moved out of world, so world.sensors must not be read after this.
        Simulator sim(std::move(world.sensors), world.plugged, stats, sim_options);
        ControlApi control(sim, stats, s3, store, journal);
        control.install(control_http);

        server_service.start();
        s3_service.start();
        control_service.start();
        try {
            // A failure here only sets status, so the servers already running are still stopped
            // and joined below.
            sim.start();
        } catch (const std::exception& e) {
            std::cerr << "kelvo-sim: " << e.what() << "\n";
            status = 1;
        }

        if (status == 0) {
            Json ready{{"registry", (dir / "ports.json").string()},
                       {"server", server_service.url()},
                       {"s3", s3_service.url()},
                       {"control", control_service.url()}};
            // The line is printed only after the servers and the simulator have started, and endl
            // flushes it so that a parent process reading a pipe gets it at once.
            std::cout << ready.dump() << std::endl;
            int sig = 0;
            sigwait(&signals, &sig);
        }

        // The control service goes first and the simulator last, so the listener threads are
        // joined before the simulator they can call into is stopped.
        control_service.stop();
        server_service.stop();
        s3_service.stop();
        sim.stop();
    }
    if (temporary) fs::remove_all(dir, ec);
    return status;
}
