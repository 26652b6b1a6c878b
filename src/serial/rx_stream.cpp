/*
 * Echoes a link's received text to standard output while the scope lives. The link and the echo
 * thread share one queue, which the thread polls every 10 ms; stop() undoes thread, queue and
 * port, both on leaving and after a failed open.
 */
#include "serial/rx_stream.h"

#include "core/logger.h"
#include "core/system_calls.h"
#include "core/wait.h"

namespace kelvo {
namespace {

void echo(RxQueue& queue) {
    while (auto text = queue.take()) write_whole(sys::kStdout, *text);
}

}  // namespace

RxStreamScope::RxStreamScope(SerialSys& link) : link_(link) {
    enter(link);
}

RxStreamScope::RxStreamScope(FtdiLink& link) : link_(link) {
    enter(link);
}

template <typename Link>
void RxStreamScope::enter(Link& link) {
    auto queue = std::make_shared<RxQueue>();
    link_.rxqueue = queue;
    // The lambda holds its own pointer to the queue, so the queue outlives the link's reference
    // for as long as the thread needs it.
    thread_ = Thread::start(
        [queue] {
            for (;;) {
                if (auto text = queue->take()) write_whole(sys::kStdout, *text);
                sleep_seconds(0.01);
            }
        },
        "Thread_RxStream");
    try {
        link.opencomm();
    } catch (...) {
        // No destructor runs when a constructor throws, so the thread and queue are undone here.
        stop();
        throw;
    }
}

RxStreamScope::~RxStreamScope() {
    stop();
}

void RxStreamScope::stop() noexcept {
    if (thread_) {
        thread_->terminate();
        thread_->join(1.0);
        thread_.reset();
    }
    if (link_.rxqueue) {
        echo(*link_.rxqueue);  // what the thread had not shown yet
        link_.rxqueue.reset();
    }
    try {
        link_.close();
    } catch (const std::exception&) {
        // closing ignores failures
    }
}

}  // namespace kelvo
