/*
 * Runs the simulator as a child process for as long as the object lives. The constructor spawns it
 * with its output sent to files in a temporary directory, then polls the output file until the
 * first line arrives; that line is JSON and supplies the addresses that server() and s3() return.
 * The destructor ends the child before it deletes the directory the child works in.
 */
#pragma once
// kelvo-sim (the project's simulated world) as a test peer: started with its default world on
// ephemeral ports of 127.0.0.1, stopped with SIGTERM afterwards. Its S3 endpoint verifies
// Signature V4 with the credentials its stats server issues.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/json.h"
#include "s3_peers.h"

extern char** environ;

namespace kelvo::testing {

class KelvoSimProcess {
  public:
    KelvoSimProcess() : dir_(make_temp_dir("kelvo-sim-peer")) {
        const std::string program = KELVO_SIM;
        if (::access(program.c_str(), X_OK) != 0)
            throw std::runtime_error("kelvo-sim not found at " + program);
        const std::string out = (dir_ / "out.txt").string();
        const std::string world_dir = (dir_ / "world").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir_ / "err.txt").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // posix_spawn takes an array of non-const char pointers ended by a null, so the arguments
        // are held in writable strings that outlive the call.
        std::string arg0 = program, arg1 = "--dir", arg2 = world_dir;
        char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
        const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("kelvo-sim could not be started");
        // Up to 600 rounds of 50 ms, about 30 s. Waiting for the newline keeps a half-written line
        // from being parsed.
        for (int i = 0; i < 600 && ready_.is_null(); ++i) {
            const std::string text = read_file(out);
            if (const auto end = text.find('\n'); end != std::string::npos) {
                ready_ = Json::parse(text.substr(0, end));
                break;
            }
            int status = 0;
            // With WNOHANG this returns at once, and gives the pid only when the child has ended.
            // The child is then reaped, so pid_ is reset.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("kelvo-sim ended at start: " +
                                         read_file(dir_ / "err.txt"));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (ready_.is_null()) {
            // A constructor that throws gets no destructor call, so the child has to be stopped
            // here.
            stop();
            throw std::runtime_error("kelvo-sim did not become ready");
        }
    }
    ~KelvoSimProcess() {
        stop();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    std::string server() const { return ready_.at("server").get<std::string>(); }
    std::string s3() const { return ready_.at("s3").get<std::string>(); }

  private:
    void stop() {
        // kill() with 0 or -1 would signal a whole group of processes, so nothing is sent without
        // a real child.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    std::filesystem::path dir_;
    pid_t pid_ = -1;
    Json ready_;
};

}  // namespace kelvo::testing
