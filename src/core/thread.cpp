/*
 * Runs a body on a detached std::thread, whose lambda holds a reference that keeps the Thread
 * object alive until the end. terminate sets the flag, wakes sleepers and fires the stop source;
 * ThreadStop then unwinds the body, and the wrapper sets ended_ for join. One mutex and condition
 * variable serve both join and wait_stop.
 */
#include "core/thread.h"

#include <cstdio>
#include <exception>
#include <sstream>


namespace kelvo {
namespace {
thread_local Thread* current_thread = nullptr;
std::atomic<std::uint64_t> next_ident{1};
}  // namespace

Thread::Thread(std::string name, std::uint64_t ident) : name_(std::move(name)), ident_(ident) {
    if (name_.empty()) name_ = "Thread-" + std::to_string(ident_);
}

std::shared_ptr<Thread> Thread::start(Body body, std::string name) {
    // The constructor is private, which rules out std::make_shared.
    auto self = std::shared_ptr<Thread>(new Thread(std::move(name), next_ident.fetch_add(1)));
    std::thread([self, body = std::move(body)]() mutable {
        current_thread = self.get();
        try {
            body();
        } catch (const ThreadStop&) {
            // A stopped thread ends quietly.
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Exception in thread %s: %s\n", self->description().c_str(),
                         e.what());
        } catch (...) {
            std::fprintf(stderr, "Exception in thread %s: unknown error\n",
                         self->description().c_str());
        }
        body = nullptr;  // release captured resources before announcing the end
        current_thread = nullptr;
        {
            std::lock_guard lock(self->mutex_);
            self->ended_ = true;
        }
        self->cv_.notify_all();
    }).detach();
    return self;
}

void Thread::terminate() {
    {
        // With the lock held, the store cannot fall between wait_stop's test of the flag and its
        // going to sleep, which would lose the wake-up.
        std::lock_guard lock(mutex_);
        stopflag_.store(true, std::memory_order_release);
    }
    cv_.notify_all();
    // Called without the lock, because stop callbacks run inside this call and one that took
    // mutex_, say through is_alive, would deadlock.
    stopsource_.request_stop();
}

void Thread::checkstop() const {
    if (stop_requested()) throw ThreadStop{};
}

bool Thread::join(double timeout) {
    std::unique_lock lock(mutex_);
    if (timeout < 0) {
        cv_.wait(lock, [this] { return ended_; });
        return true;
    }
    return cv_.wait_for(lock, std::chrono::duration<double>(timeout), [this] { return ended_; });
}

bool Thread::is_alive() const {
    std::lock_guard lock(mutex_);
    return !ended_;
}

std::string Thread::description() const {
    std::ostringstream out;
    out << "<Thread(" << name_ << ", started daemon " << ident_ << ")>";
    return out.str();
}

bool Thread::wait_stop(double seconds) const {
    std::unique_lock lock(mutex_);
    // A negative or NaN time becomes zero, so the call just reports the flag.
    return cv_.wait_for(lock, std::chrono::duration<double>(seconds > 0 ? seconds : 0),
                        [this] { return stop_requested(); });
}

Thread* Thread::current() {
    return current_thread;
}

void ThreadCheckStop() {
    if (Thread* self = Thread::current()) self->checkstop();
}

}  // namespace kelvo
