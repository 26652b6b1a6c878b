/*
 * Runs the simulator as a child process, learns its addresses from one JSON line on the child's
 * standard output, and talks to it over HTTP. The constructor makes the folder, forks and fills
 * ready_, which later gives request(), ports() and export_environment() their addresses. The
 * control helpers go through request() and turn a reply outside 2xx into an exception. stop() ends
 * and reaps the child; the destructor calls it before deleting the folder, so the child is gone by
 * then.
 */
#include "kelvo_sim_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <httplib.h>

#include "temp_folder.h"

namespace kelvo::testing {
namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::pair<std::string, int> host_port(const std::string& url) {
    const std::string scheme = "http://";
    std::string rest = url.rfind(scheme, 0) == 0 ? url.substr(scheme.size()) : url;
    size_t colon = rest.rfind(':');
    if (colon == std::string::npos) throw std::runtime_error("bad URL " + url);
    return {rest.substr(0, colon), std::stoi(rest.substr(colon + 1))};
}

}  // namespace

std::string KelvoSim::executable() {
    return KELVO_SIM_EXECUTABLE;
}

Json KelvoSim::default_world() {
    std::string command = executable() + " --print-default-world";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run " + command);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) text.append(buf, n);
    // pclose gives the child's wait status, so a nonzero exit and a death by signal both throw
    // here, before partial output could be parsed.
    if (::pclose(pipe) != 0) throw std::runtime_error(command + " failed");
    return Json::parse(text);
}

KelvoSim::KelvoSim() : KelvoSim(Options{}) {}

KelvoSim::KelvoSim(const Options& options) {
    dir_ = make_temp_folder("kelvo-sim-test-").string();
    if (dir_.empty()) throw std::runtime_error("cannot make a temporary folder");

    std::vector<std::string> args = {executable()};
    if (!options.bare) {
        args.push_back("--dir");
        args.push_back(dir_);
    }
    if (options.world && !options.bare) {
        std::string path = dir_ + "/world.json";
        // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
        // closed before the child starts.
        std::ofstream(path) << options.world->dump(2);
        args.push_back("--world");
        args.push_back(path);
    }
    if (options.pace && !options.bare) args.push_back("--pace");

    int out[2];
    // Close-on-exec drops both original ends in the simulator; the copy dup2 puts on standard
    // output lacks the flag and survives.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        // A signal mask is inherited through fork and exec. Emptying it lets SIGTERM from stop()
        // through even if the test's thread had blocked it.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);

    // The ready line: one JSON line on standard output.
    std::string line;
    auto start = std::chrono::steady_clock::now();
    // The line may arrive in pieces. Timeout, poll error or end of file leaves the loop with what
    // has come so far, and the parse below decides.
    while (line.find('\n') == std::string::npos) {
        double left = options.ready_timeout - seconds_since(start);
        pollfd p{out[0], POLLIN, 0};
        // The added millisecond rounds up, so 0.0004 s left waits 1 ms instead of 0.
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) break;
        char buf[512];
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    try {
        ready_ = Json::parse(line.substr(0, line.find('\n')));
    } catch (const std::exception&) {
        // A constructor that throws never gets its destructor run, so the child and the folder
        // must be cleared here.
        stop();
        std::filesystem::remove_all(dir_);
        throw std::runtime_error("kelvo-sim gave no ready line (got '" + line + "')");
    }
}

KelvoSim::~KelvoSim() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

int KelvoSim::stop() {
    // Makes a second call harmless: it returns the stored status. Without this check, kill(-1)
    // would signal every process the user may signal.
    if (pid_ <= 0) return exit_status_;
    ::kill(pid_, SIGTERM);
    int status = 0;
    auto start = std::chrono::steady_clock::now();
    pid_t r = 0;
    while ((r = ::waitpid(pid_, &status, WNOHANG)) == 0 && seconds_since(start) < 10.0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (r == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    // An exit with code 3 gives 3; a death by SIGKILL, signal 9, gives 137.
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exit_status_;
}

Json KelvoSim::ports() const {
    // Read afresh on each call. A file that cannot be opened counts as no ports, so port_of() then
    // returns an empty string.
    std::ifstream in(registry());
    if (!in) return Json::object();
    std::stringstream text;
    text << in.rdbuf();
    return Json::parse(text.str());
}

std::string KelvoSim::port_of(const std::string& sensor_id) const {
    Json reg = ports();
    for (const auto& p : reg.value("ports", Json::array())) {
        if (p.value("id", "") == sensor_id) return p.value("port", "");
    }
    return {};
}

void KelvoSim::export_environment() const {
    ::setenv("KELVOSYNC_VIRTUAL_PORTS", registry().c_str(), 1);
    ::setenv("KELVOSYNC_SERVER_URL", server_url().c_str(), 1);
    ::setenv("KELVOSYNC_S3_ENDPOINT", s3_url().c_str(), 1);
}

KelvoSim::Reply KelvoSim::request(const std::string& service, const std::string& method,
                                  const std::string& path, const std::string& body,
                                  const std::string& content_type) const {
    // Any name other than "server" and "s3" goes to the control service.
    std::string url = service == "server" ? server_url()
                      : service == "s3"   ? s3_url()
                                          : control_url();
    auto [host, port] = host_port(url);
    httplib::Client client(host, port);
    client.set_connection_timeout(5);
    client.set_read_timeout(30);
    httplib::Request req;
    req.method = method;
    req.path = path;
    if (!body.empty()) {
        req.body = body;
        req.set_header("Content-Type", content_type);
    }
    auto res = client.send(req);
    Reply reply;
    // With no HTTP reply the status stays 0, which checked() rejects like any other status outside
    // 2xx.
    if (!res) return reply;
    reply.status = res->status;
    reply.body = res->body;
    try {
        reply.json = Json::parse(res->body);
    } catch (const std::exception&) {
        reply.json = nullptr;
    }
    return reply;
}

static Json checked(const KelvoSim::Reply& r, const std::string& what) {
    if (r.status < 200 || r.status > 299)
        throw std::runtime_error(what + " -> " + std::to_string(r.status) + " " + r.body);
    return r.json;
}

Json KelvoSim::control_get(const std::string& path) const {
    return checked(request("control", "GET", path), "GET " + path);
}

Json KelvoSim::control_post(const std::string& path, const Json& body) const {
    return checked(request("control", "POST", path, body.dump()), "POST " + path);
}

Json KelvoSim::control_delete(const std::string& path) const {
    return checked(request("control", "DELETE", path), "DELETE " + path);
}

Json KelvoSim::journal(const std::string& service) const {
    return control_get(service.empty() ? "/journal" : "/journal?service=" + service)["entries"];
}

}  // namespace kelvo::testing
