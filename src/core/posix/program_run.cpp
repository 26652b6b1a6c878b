// The POSIX side of running an outside program: posix_spawn into a process group of its own,
// which one signal ends whole.
#include "core/program_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "core/program_lines.h"
#include "core/thread.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace kelvo {
namespace {

// Sole owner of one descriptor, with -1 for none. A copy would close the same number twice, the
// second time perhaps after another thread had been given it.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Marking it -1 makes a second reset harmless; run_program resets the writer early and the
    // destructor runs later.
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

// The steady clock keeps changes of the system time from stretching or cutting the time limit.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// An ended child either exited or was killed by a signal, so one field is set and the other stays
// empty.
void note_status(int status, ProgramResult& result) {
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
}

// The negative pid addresses the whole group, whose id is the child's pid because it was spawned
// with group 0. The wait then collects the child so that no zombie stays behind.
void kill_and_reap(pid_t pid, ProgramResult& result) {
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    note_status(status, result);
}

}  // namespace

ProgramResult run_program(const ProgramRun& run) {
    ProgramResult result;
    int pipefd[2];
    // Close-on-exec, so that no other child started meanwhile inherits our end.
    if (::pipe2(pipefd, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    Fd reader(pipefd[0]);
    Fd writer(pipefd[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A program that asks for input gets end of file at once instead of waiting for the terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The copies made by dup2 lack close-on-exec, so they survive into the program while the
    // original ends close. One pipe for both streams keeps their output in order of arrival.
    posix_spawn_file_actions_adddup2(&actions, writer.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, writer.get(), 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A process group of its own, so that the time limit ends whatever it started too.
    posix_spawnattr_setpgroup(&attr, 0);
    // Blocked and ignored signals pass through exec. The empty mask and the default actions keep
    // this process's settings from making the program deaf to them.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // argv points into this string and into run.args, so both must stay unchanged until the spawn
    // returns.
    const std::string program = run.program.string();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : run.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    std::vector<char*> envp;
    for (char** variable = environ; *variable; ++variable) {
        const std::string_view text(*variable);
        // The prefix is compared with the whole "NAME=value" text: "ABC_" withholds "ABC_KEY=1"
        // but passes "ABCD=1". An empty prefix would withhold everything.
        const bool withheld = std::any_of(
            run.withheld.begin(), run.withheld.end(),
            [&](const std::string& prefix) { return text.substr(0, prefix.size()) == prefix; });
        if (!withheld) envp.push_back(*variable);
    }
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int spawned =
        ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The read end reports end of file only once every writing end is closed, ours included.
    writer.reset();
    // posix_spawn returns the error number itself rather than setting errno. The failure becomes
    // an output line and started stays false.
    if (spawned != 0) {
        result.lines.push_back(program + ": " + std::strerror(spawned));
        return result;
    }
    result.started = true;

    ProgramLines lines(run, result);
    const auto start = std::chrono::steady_clock::now();
    bool eof = false;
    bool exited = false;
    try {
        // The child's exit ends the loop, not the end of its output: a program may close its
        // output and run on, or leave a descendant holding the pipe.
        while (!exited) {
            ThreadCheckStop();
            const double left = run.time_limit - seconds_since(start);
            if (left <= 0) {
                result.timed_out = true;
                kill_and_reap(pid, result);
                break;
            }
            // Waits of about 0.1 s at most let a stop request or an exit be noticed soon. The
            // added 1 avoids a busy loop when little time is left: 0.0004 s rounds to 0 and
            // becomes 1 ms.
            const int wait_ms = static_cast<int>(std::min(left, 0.1) * 1000) + 1;
            if (!eof) {
                pollfd p{reader.get(), POLLIN, 0};
                const int ready = ::poll(&p, 1, wait_ms);
                if (ready > 0) {
                    char buffer[4096];
                    const ssize_t n = ::read(reader.get(), buffer, sizeof buffer);
                    if (n > 0) {
                        lines.feed(buffer, static_cast<std::size_t>(n));
                    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                        // From here on the loop only sleeps between checks, since poll on a closed
                        // pipe would return at once each time.
                        eof = true;
                    }
                }
            } else {
                ::poll(nullptr, 0, wait_ms);
            }
            int status = 0;
            // With WNOHANG this gives 0 while the child still runs. Once it gives the pid, the
            // child is reaped and must not be waited for again.
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                note_status(status, result);
                exited = true;
            }
        }
    } catch (...) {
        // A stop request or an exception from on_line lands here; the child must not outlive the
        // call that started it.
        kill_and_reap(pid, result);
        throw;
    }
    // What it wrote just before it ended; a descendant still holding the pipe cannot keep
    // us here, since the read end is non-blocking from now on.
    ::fcntl(reader.get(), F_SETFL, O_NONBLOCK);
    // At most 64 reads of 4096 bytes, 256 KiB in all, so a descendant that keeps writing cannot
    // hold the call either.
    for (int i = 0; i < 64 && !eof; ++i) {
        char buffer[4096];
        const ssize_t n = ::read(reader.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        lines.feed(buffer, static_cast<std::size_t>(n));
    }
    lines.flush();
    return result;
}

std::optional<std::filesystem::path> find_program(const std::string& name) {
    auto executable = [](const std::filesystem::path& path) {
        std::error_code ec;
        // Folders usually pass the X_OK test too, hence the check for a regular file. The error
        // code keeps a missing path from throwing.
        return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
    };
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string::npos) {
        if (executable(name)) return std::filesystem::path(name);
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::string dirs = path;
    std::size_t begin = 0;
    // For "/bin:/usr/bin" (13 characters) begin goes 0, 5, 14 and the loop ends. Empty entries are
    // skipped, not taken as the current folder.
    while (begin <= dirs.size()) {
        std::size_t end = dirs.find(':', begin);
        if (end == std::string::npos) end = dirs.size();
        const std::string dir = dirs.substr(begin, end - begin);
        if (!dir.empty()) {
            const std::filesystem::path candidate = std::filesystem::path(dir) / name;
            if (executable(candidate)) return candidate;
        }
        begin = end + 1;
    }
    return std::nullopt;
}

}  // namespace kelvo
