#include "engine/permit.h"

#include "core/wait.h"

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
        sleep_unchecked(1.0);
    }
}

}  // namespace kelvo
