/*
 * Starts a program as a child process with its output on a pipe, and turns the lines it prints
 * into a timed log and a table of row states. A reader thread fills both while the caller queries
 * them, so mutex_ guards everything the two share. pid_ and exit_status_ stay outside the lock
 * because the reader does not touch them. A pid_ of -1 means that no child is left to signal or
 * wait for.
 */
#include "app_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace kelvo::campaign {
namespace {

// Strips blanks, tabs and carriage returns from both ends; text made only of these gives an empty
// string.
std::string trim(const std::string& s) {
    const size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) return {};
    const size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

}  // namespace

AppProcess::AppProcess(const std::string& program, const std::string& workdir,
                       const std::map<std::string, std::string>& env)
    : start_(Clock::now()) {
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        // Names given in env are left out here, so the inherited value does not stand beside the
        // new one.
        if (!env.count(name)) environment.push_back(entry);
    }
    for (const auto& [name, value] : env) environment.push_back(name + "=" + value);

    int out[2];
    // O_CLOEXEC drops the pipe's own descriptors at exec, while the copies made by dup2 stay open
    // as the child's output.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(out[1], STDERR_FILENO);
        // A signal mask survives fork and exec. Without clearing it, a SIGTERM blocked in the
        // parent would stay blocked in the child and stop() would have to wait for its SIGKILL.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // _exit skips the parent's exit handlers and buffered output, which the fork copied.
        // Status 126 means the directory could not be entered, 127 that the program could not be
        // started.
        if (::chdir(workdir.c_str()) != 0) ::_exit(126);
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string path = program;
        char* argv[] = {path.data(), nullptr};
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // The parent's write end has to be closed as well, or read() would never report the end of the
    // output and joining the reader would hang.
    reader_ = std::thread([this, fd = out[0]] { read_loop(fd); });
}

AppProcess::~AppProcess() {
    // The kill comes before the join because the reader blocks in read() while the child holds the
    // pipe open.
    kill_now();
    if (reader_.joinable()) reader_.join();
}

double AppProcess::elapsed() const {
    return std::chrono::duration<double>(Clock::now() - start_).count();
}

void AppProcess::read_loop(int fd) {
    // Holds the unfinished line between reads, as a read may end in the middle of one; only text
    // ended by a newline is logged.
    std::string pending;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            const std::string text = pending.substr(0, end);
            pending.erase(0, end + 1);
            const double at = elapsed();
            std::lock_guard lock(mutex_);
            lines_.push_back({at, text});
            last_output_ = at;
            if (text.rfind("ROW+ ", 0) == 0) {
                // A new row starts without a status, and a row that returns is no longer counted
                // as gone.
                status_[trim(text.substr(5))] = "";
                gone_.erase(trim(text.substr(5)));
            } else if (text.rfind("ROW- ", 0) == 0) {
                status_.erase(trim(text.substr(5)));
                gone_[trim(text.substr(5))] = at;
            } else if (text.rfind("ROW ", 0) == 0) {
                // In "ROW 3 | A | B | 40% | Done" the first bar ends the port, "3", and the last
                // one starts the status, "Done".
                const size_t bar = text.find(" | ");
                const size_t last = text.rfind(" | ");
                if (bar != std::string::npos && last != std::string::npos) {
                    const std::string port = trim(text.substr(4, bar - 4));
                    // A status for a port without a live row is dropped, so it cannot bring back a
                    // removed row.
                    if (status_.count(port)) status_[port] = trim(text.substr(last + 3));
                }
            }
        }
    }
    ::close(fd);
}

std::string AppProcess::row_status(const std::string& port) const {
    std::lock_guard lock(mutex_);
    auto it = status_.find(port);
    // Also empty for a row that has appeared but has no status yet; has_row() tells the two apart.
    return it == status_.end() ? std::string{} : it->second;
}

bool AppProcess::has_row(const std::string& port) const {
    std::lock_guard lock(mutex_);
    return status_.count(port) > 0;
}

double AppProcess::row_gone_at(const std::string& port) const {
    std::lock_guard lock(mutex_);
    auto it = gone_.find(port);
    return it == gone_.end() ? -1.0 : it->second;
}

double AppProcess::last_output_at() const {
    std::lock_guard lock(mutex_);
    return last_output_;
}

std::vector<AppProcess::Line> AppProcess::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

size_t AppProcess::line_count() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
}

bool AppProcess::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    // WNOHANG makes this a poll: 0 means still running. The call that finds the child ended also
    // reaps it, so its status is stored at once and pid_ cleared, keeping later calls from using
    // an id the system may give to another process.
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
    return false;
}

std::pair<int, bool> AppProcess::stop(double bound) {
    if (!running()) return {exit_status_, true};
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::duration<double>(bound);
    while (running() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!running()) {
        // Once the reader has ended, lines() holds the complete output.
        if (reader_.joinable()) reader_.join();
        return {exit_status_, true};
    }
    kill_now();
    if (reader_.joinable()) reader_.join();
    return {exit_status_, false};
}

void AppProcess::kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // A child ended by SIGKILL, signal 9, gives 128 + 9 = 137.
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
}

}  // namespace kelvo::campaign
