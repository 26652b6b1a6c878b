/*
 * Makes names unique within a run by pairing a set of issued names with a clock: a name is built
 * from the current second, and a collision sends the caller to sleep until the next one. One mutex
 * guards both the set and the clock, but it is not held while a name is built or a caller sleeps,
 * so other threads can go on issuing.
 */
#include "engine/issued_names.h"

#include <chrono>
#include <cmath>
#include <optional>
#include <utility>

#include <thread>

#include "core/thread.h"

namespace kelvo {

NameClock system_name_clock() {
    return NameClock{[] {
                         using namespace std::chrono;
                         return duration<double>(system_clock::now().time_since_epoch()).count();
                     },
                     [](double seconds) {
                         // Real time, not scaled: the wall clock itself has to reach the next
                         // second. Still stoppable.
                         if (Thread* thread = Thread::current()) {
                             if (thread->wait_stop(seconds)) throw ThreadStop{};
                         } else {
                             std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
                         }
                     }};
}

IssuedNames::IssuedNames(NameClock clock) : clock_(std::move(clock)) {}

void IssuedNames::set_clock(NameClock clock) {
    std::lock_guard hold(lock_);
    clock_ = std::move(clock);
}

bool IssuedNames::try_issue(const std::string& name) {
    std::lock_guard hold(lock_);
    // Check and record are one step under the lock, so of two threads offering the same name
    // exactly one gets true.
    return names_.insert(name).second;
}

bool IssuedNames::issued(const std::string& name) const {
    std::lock_guard hold(lock_);
    return names_.count(name) != 0;
}

void IssuedNames::reset() {
    std::lock_guard hold(lock_);
    names_.clear();
}

std::string IssuedNames::issue(const MakeName& make_name) {
    // Works on a copy of the clock, so the sleep runs unlocked; a clock set meanwhile applies from
    // the next call.
    NameClock clock;
    {
        std::lock_guard hold(lock_);
        clock = clock_;
    }
    std::optional<std::pair<std::int64_t, std::string>> previous;
    while (true) {
        const double now = clock.now();
        const auto second = static_cast<std::int64_t>(std::floor(now));
        std::string name = make_name(second);
        if (try_issue(name)) return name;
        // The same name within one second only calls for another wait. Taken at second 100 and
        // again, unchanged, at 101, it evidently ignores the time, and waiting would never end.
        if (previous && previous->first != second && previous->second == name)
            throw NameAlreadyIssued("name " + name + " already issued in this run");
        // At 100.25 the wait is 101 - 100.25 + 0.001 = 0.751 s.
        previous = std::make_pair(second, name);
        // Just past the next whole second, so that a rounding clock reads the new second.
        clock.sleep(static_cast<double>(second + 1) - now + 0.001);
    }
}

namespace {
IssuedNames& s3names_instance() {
    // Never destroyed: workers may still name uploads while the process ends.
    static IssuedNames* names = new IssuedNames();
    return *names;
}
}  // namespace

IssuedNames& issued_s3names() {
    return s3names_instance();
}

void reset_issued_s3names() {
    s3names_instance().reset();
    s3names_instance().set_clock(system_name_clock());
}

}  // namespace kelvo
