#pragma once
// A private Secret Service for tests of the libsecret backend: a session bus of our own (no
// service activation, so nothing else gets started) and gnome-keyring-daemon on it, with its
// keyrings in a temporary folder. Both processes end with the object.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "s3_peers.h"

extern char** environ;

namespace kelvo::testing {

class PrivateSecretService {
  public:
    PrivateSecretService() : dir_(make_temp_dir("kelvo-secrets")) {
        for (const char* tool : {"/usr/bin/dbus-daemon", "/usr/bin/gnome-keyring-daemon"})
            if (::access(tool, X_OK) != 0)
                throw std::runtime_error(std::string(tool) +
                                         " not found (run scripts/install-deps.sh)");
        std::filesystem::create_directories(dir_ / "run");
        std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
        std::filesystem::create_directories(dir_ / "data");
        const std::string socket = (dir_ / "bus").string();
        std::ofstream(dir_ / "bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:path="
            << socket
            << "</listen>"
               "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        address_ = "unix:path=" + socket;

        bus_ = spawn(
            {"/usr/bin/dbus-daemon", "--nofork", "--config-file=" + (dir_ / "bus.conf").string()},
            "");
        for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        if (!std::filesystem::exists(socket))
            throw std::runtime_error("private session bus did not start");

        ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
        keyring_ = spawn(
            {"/usr/bin/gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock"},
            "test-keyring-password");
    }
    ~PrivateSecretService() {
        for (pid_t pid : {keyring_, bus_}) {
            if (pid <= 0) continue;
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

  private:
    // Starts a program with `input` on its standard input and its output in the folder's log.
    pid_t spawn(std::vector<std::string> args, const std::string& input) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        const std::string log = (dir_ / "daemons.log").string();
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[0]);
        if (rc != 0) {
            ::close(fds[1]);
            throw std::runtime_error(std::string("could not start ") + argv[0]);
        }
        if (!input.empty()) (void)!::write(fds[1], input.data(), input.size());
        ::close(fds[1]);
        return pid;
    }

    std::filesystem::path dir_;
    std::string address_;
    pid_t bus_ = -1;
    pid_t keyring_ = -1;
};

}  // namespace kelvo::testing
