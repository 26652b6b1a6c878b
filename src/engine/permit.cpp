#include "engine/permit.h"

namespace kelvo {

Permit& Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        release();
        semaphore_ = std::move(other.semaphore_);
    }
    return *this;
}

void Permit::release() {
    if (!semaphore_) return;
    SemaphoreHandle semaphore = std::move(semaphore_);
    semaphore_ = nullptr;
    semaphore->release();
}

Permit try_permit(const SemaphoreHandle& semaphore, const PermitWait& wait, bool& unplugged) {
    unplugged = false;
    if (semaphore->try_acquire()) return Permit(semaphore);
    if (wait.on_wait) wait.on_wait();
    if (wait.isstillpluggedin && !wait.isstillpluggedin()) unplugged = true;
    return Permit();
}

Permit take_permit(const SemaphoreHandle& semaphore, const PermitWait& wait) {
    while (true) {
        bool unplugged = false;
        Permit permit = try_permit(semaphore, wait, unplugged);
        if (permit || unplugged) return permit;
        // A release hands the permit over at once; the wait status and the unplug check keep
        // their once-a-second rhythm.
        if (semaphore->try_acquire_for(1.0)) return Permit(semaphore);
    }
}

}  // namespace kelvo
