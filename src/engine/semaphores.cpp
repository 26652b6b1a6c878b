#include "engine/semaphores.h"

#include "core/build_config.h"

namespace kelvo {

SharedLimit::SharedLimit(std::string name, int permits)
    : name_(std::move(name)), capacity_(permits), available_(permits) {}

bool SharedLimit::try_acquire() {
    std::lock_guard lock(lock_);
    if (available_ == 0) return false;
    --available_;
    return true;
}

void SharedLimit::release() {
    std::lock_guard lock(lock_);
    if (available_ == capacity_)
        throw SharedLimitOverRelease("Semaphore released too many times: " + name_);
    ++available_;
}

int SharedLimit::available() const {
    std::lock_guard lock(lock_);
    return available_;
}

namespace {

struct Semaphores {
    SemaphoreHandle comm =
        std::make_shared<SharedLimit>("KelvoSyncerCommSemaphore", kelvosyncercommemaphorenum);
    SemaphoreHandle sync =
        std::make_shared<SharedLimit>("KelvoSyncerSyncSemaphore", kelvosyncersyncsemaphorenum);
    SemaphoreHandle upload =
        std::make_shared<SharedLimit>("KelvoSyncerUploadSemaphore", kelvosynceruploadsemaphorenum);
    SemaphoreHandle fw2 =
        std::make_shared<SharedLimit>("KelvoSyncerFw2Semaphore", kelvosyncerfw2semaphorenum);
    SemaphoreHandle setserial = std::make_shared<SharedLimit>("KelvoSyncerSetSerialSemaphore",
                                                              kelvosyncersetserial2semaphorenum);
};

std::mutex registry_lock;
// Created when the engine first uses a semaphore.
Semaphores& registry() {
    static Semaphores semaphores;
    return semaphores;
}

SemaphoreHandle pick(SemaphoreHandle Semaphores::*member) {
    std::lock_guard lock(registry_lock);
    return registry().*member;
}

}  // namespace

SemaphoreHandle KelvoSyncerCommSemaphore() {
    return pick(&Semaphores::comm);
}
SemaphoreHandle KelvoSyncerSyncSemaphore() {
    return pick(&Semaphores::sync);
}
SemaphoreHandle KelvoSyncerUploadSemaphore() {
    return pick(&Semaphores::upload);
}
SemaphoreHandle KelvoSyncerFw2Semaphore() {
    return pick(&Semaphores::fw2);
}
SemaphoreHandle KelvoSyncerSetSerialSemaphore() {
    return pick(&Semaphores::setserial);
}

void reset_semaphores() {
    std::lock_guard lock(registry_lock);
    registry() = Semaphores{};
}

}  // namespace kelvo
