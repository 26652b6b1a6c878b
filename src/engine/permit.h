#pragma once
// The one discipline for taking a permit of a shared semaphore: a try, then the waiting
// state's status and the unplug check (where the state has one) once a second while a release
// hands a freed permit to the waiter at once, and a guard that gives the permit back exactly
// once on every way out of the state (success, failure, stop).
#include <functional>

#include "engine/semaphores.h"

namespace kelvo {

class Permit {
  public:
    Permit() = default;
    // Adopts a permit already taken from semaphore.
    explicit Permit(SemaphoreHandle semaphore) : semaphore_(std::move(semaphore)) {}
    Permit(Permit&& other) noexcept : semaphore_(std::move(other.semaphore_)) {}
    Permit& operator=(Permit&& other) noexcept;
    ~Permit() { release(); }

    bool held() const { return semaphore_ != nullptr; }
    explicit operator bool() const { return held(); }
    // Gives the permit back; later calls do nothing.
    void release();

  private:
    SemaphoreHandle semaphore_;
};

struct PermitWait {
    // The waiting state's row updates: its wait status, and progress 1 and the spinner off
    // where the state's table row says so. Called before every pause.
    std::function<void()> on_wait = {};
    // The unplug check of the states that have one: false once the port has left the
    // device list. Empty: no check.
    std::function<bool()> isstillpluggedin = {};
};

// Takes a permit: at once when one is free or is released while waiting; the wait status and
// the unplug check once a second. The wait never times out and does not look at stop requests; it
// ends with a permit, or with an empty Permit when the unplug check found the port gone (the state
// then returns "unplugged", holding nothing).
Permit take_permit(const SemaphoreHandle& semaphore, const PermitWait& wait = {});

// One try of the discipline above: a permit, or an empty one after the wait status was sent;
// unplugged is set when the unplug check found the port gone.
Permit try_permit(const SemaphoreHandle& semaphore, const PermitWait& wait, bool& unplugged);

}  // namespace kelvo
