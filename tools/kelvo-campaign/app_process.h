#pragma once
// The real kelvosync as a child process, run offscreen, watched through the lines it prints:
// "ROW+ <port>", "ROW- <port>" and "ROW <port> | serial | owner | progress | status".
#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvo::campaign {

class AppProcess {
  public:
    using Clock = std::chrono::steady_clock;
    struct Line {
        double at = 0;  // seconds since start
        std::string text;
    };

    // Starts `program` in `workdir` with the given extra environment (added to this one's).
    AppProcess(const std::string& program, const std::string& workdir,
               const std::map<std::string, std::string>& env);
    ~AppProcess();
    AppProcess(const AppProcess&) = delete;
    AppProcess& operator=(const AppProcess&) = delete;

    double elapsed() const;
    // Last status text shown on the row of `port`; empty when there is no row.
    std::string row_status(const std::string& port) const;
    bool has_row(const std::string& port) const;
    // When the row of `port` last went away (seconds since start), or a negative value.
    double row_gone_at(const std::string& port) const;
    double last_output_at() const;
    std::vector<Line> lines() const;
    size_t line_count() const;

    // SIGTERM, then waits up to `bound` seconds; SIGKILL after that. Returns the exit status
    // (128 + signal when killed) and whether it ended within the bound.
    std::pair<int, bool> stop(double bound);
    void kill_now();
    bool running();
    // How the program ended (128 + signal when killed); -1 while it runs.
    int exit_status() const { return pid_ > 0 ? -1 : exit_status_; }
    // The child's process id while it runs (for /proc figures), else -1.
    pid_t pid() const { return pid_; }

  private:
    void read_loop(int fd);

    pid_t pid_ = -1;
    Clock::time_point start_;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
    std::map<std::string, std::string> status_;  // port -> status of a live row
    std::map<std::string, double> gone_;         // port -> when its row went
    double last_output_ = 0;
    int exit_status_ = -1;
};

}  // namespace kelvo::campaign
