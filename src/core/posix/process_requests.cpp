// The POSIX side of the process's requests: the signal handler only writes the signal's number
// into a pipe (all a handler may safely do); a thread of ours reads it and calls the handler.
#include "core/process_requests.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace kelvo {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGUSR1};
constexpr char kEnd = 0;  // no signal has number 0: the reader's cue to finish

// The pipe's writing end, for the signal handler, which can reach nothing else.
std::atomic<int> g_signal_pipe{-1};

extern "C" void forward_signal(int number) {
    const int saved = errno;
    const char byte = static_cast<char>(number);
    [[maybe_unused]] const ssize_t n = ::write(g_signal_pipe.load(), &byte, 1);
    errno = saved;
}

}  // namespace

struct ProcessRequests::State {
    int pipe[2] = {-1, -1};
    std::thread reader;
};

ProcessRequests::ProcessRequests(Handler handler) : state_(std::make_unique<State>()) {
    // pipe and fcntl rather than pipe2, which macOS lacks.
    if (::pipe(state_->pipe) != 0)
        throw std::system_error(errno, std::generic_category(), "signal pipe");
    for (const int end : state_->pipe) ::fcntl(end, F_SETFD, FD_CLOEXEC);
    // A burst of signals never blocks the handler; surplus ones are dropped.
    ::fcntl(state_->pipe[1], F_SETFL, O_NONBLOCK);
    int expected = -1;
    if (!g_signal_pipe.compare_exchange_strong(expected, state_->pipe[1])) {
        ::close(state_->pipe[0]);
        ::close(state_->pipe[1]);
        throw std::logic_error("process requests are already being handled");
    }
    const int read_end = state_->pipe[0];
    state_->reader = std::thread([read_end, handler = std::move(handler)] {
        for (;;) {
            char byte = kEnd;
            const ssize_t n = ::read(read_end, &byte, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n != 1 || byte == kEnd) return;
            handler(byte == SIGUSR1 ? ProcessRequest::screenshot : ProcessRequest::stop);
        }
    });
    struct sigaction action = {};
    action.sa_handler = forward_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : kSignals) ::sigaction(number, &action, nullptr);
}

ProcessRequests::~ProcessRequests() {
    for (const int number : kSignals) ::signal(number, SIG_DFL);
    // Blocking this time: the end must arrive even behind a full pipe of signals.
    ::fcntl(state_->pipe[1], F_SETFL, 0);
    [[maybe_unused]] const ssize_t n = ::write(state_->pipe[1], &kEnd, 1);
    state_->reader.join();
    g_signal_pipe.store(-1);
    ::close(state_->pipe[0]);
    ::close(state_->pipe[1]);
}

}  // namespace kelvo
