// The Windows side of the process's requests: the console's control events, which the system
// delivers on a thread of its own.
#include "core/process_requests.h"

#include <windows.h>

#include <mutex>
#include <stdexcept>
#include <system_error>

namespace kelvo {
namespace {

// The handler of the live ProcessRequests, for the console's routine, which can reach nothing
// else.
std::mutex g_mutex;
ProcessRequests::Handler* g_handler = nullptr;

}  // namespace

namespace detail {

// The routine the console calls; its own name so that tests can call it as the console does
// (a console to send real events from is not always there).
BOOL WINAPI console_control_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT: {
            const std::lock_guard hold(g_mutex);
            if (!g_handler) return FALSE;
            (*g_handler)(ProcessRequest::stop);
            return TRUE;
        }
        default:
            return FALSE;  // log-off and shut-down: the system's default
    }
}

}  // namespace detail

struct ProcessRequests::State {
    Handler handler;
};

ProcessRequests::ProcessRequests(Handler handler)
    : state_(std::make_unique<State>(State{std::move(handler)})) {
    {
        const std::lock_guard hold(g_mutex);
        if (g_handler) throw std::logic_error("process requests are already being handled");
        g_handler = &state_->handler;
    }
    if (!::SetConsoleCtrlHandler(detail::console_control_event, TRUE)) {
        const DWORD error = ::GetLastError();
        const std::lock_guard hold(g_mutex);
        g_handler = nullptr;
        throw std::system_error(static_cast<int>(error), std::system_category(),
                                "console control handler");
    }
}

ProcessRequests::~ProcessRequests() {
    ::SetConsoleCtrlHandler(detail::console_control_event, FALSE);
    // An event already in the routine finishes before the handler goes.
    const std::lock_guard hold(g_mutex);
    g_handler = nullptr;
}

}  // namespace kelvo
