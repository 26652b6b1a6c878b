#pragma once
// What the operating system asks of the running program from outside: to stop (SIGINT and
// SIGTERM; on Windows the console's Ctrl+C, Ctrl+Break and close) and, on POSIX systems, to
// save a screenshot (SIGUSR1). Each platform has one implementation (posix/, windows/).
#include <functional>
#include <memory>

namespace kelvo {

enum class ProcessRequest { stop, screenshot };

// While it lives, every request reaches handler on a thread of the system's or of its own,
// never inside a signal handler, so handler may lock and allocate (it must not block long).
// Its end gives the requests back to the system's defaults. One lives at a time.
class ProcessRequests {
  public:
    using Handler = std::function<void(ProcessRequest)>;

    explicit ProcessRequests(Handler handler);
    ~ProcessRequests();
    ProcessRequests(const ProcessRequests&) = delete;
    ProcessRequests& operator=(const ProcessRequests&) = delete;

    struct State;

  private:
    std::unique_ptr<State> state_;
};

}  // namespace kelvo
