/*
 * Keeps one shared set of named semaphores and hands out handles to them. The accessors go through
 * pick(), which copies a shared pointer out of the registry while registry_lock is held. The lock
 * covers only the lookup or replacement of handles; taking and releasing permits happens outside
 * it.
 */
#include "engine/semaphores.h"

#include <mutex>

#include "core/build_config.h"

namespace kelvo {

namespace {

struct Semaphores {
    SemaphoreHandle comm =
        std::make_shared<BoundedSemaphore>(kelvosyncercommemaphorenum, "KelvoSyncerCommSemaphore");
    SemaphoreHandle sync =
        std::make_shared<BoundedSemaphore>(kelvosyncersyncsemaphorenum, "KelvoSyncerSyncSemaphore");
    SemaphoreHandle upload = std::make_shared<BoundedSemaphore>(kelvosynceruploadsemaphorenum,
                                                                "KelvoSyncerUploadSemaphore");
    SemaphoreHandle fw2 =
        std::make_shared<BoundedSemaphore>(kelvosyncerfw2semaphorenum, "KelvoSyncerFw2Semaphore");
    SemaphoreHandle setserial = std::make_shared<BoundedSemaphore>(
        kelvosyncersetserial2semaphorenum, "KelvoSyncerSetSerialSemaphore");
};

std::mutex registry_lock;
// Created when the engine first uses a semaphore.
Semaphores& registry() {
    static Semaphores semaphores;
    return semaphores;
}

// The pointer to member selects the semaphore, so locking and lookup are written once. The handle
// is returned by value and outlives a later reset.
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

std::vector<SemaphoreHandle> engine_semaphores() {
    std::lock_guard lock(registry_lock);
    const Semaphores& all = registry();
    return {all.comm, all.sync, all.upload, all.fw2, all.setserial};
}

std::vector<std::string> semaphores_in_use() {
    std::vector<std::string> names;
    // engine_semaphores() takes and drops the non-recursive lock itself, so it must not be held
    // here. Permits can still move during the loop.
    for (const SemaphoreHandle& s : engine_semaphores())
        if (s->available() != s->count()) names.push_back(s->name());
    return names;
}

void reset_semaphores() {
    std::lock_guard lock(registry_lock);
    // A holder's own handle keeps its old semaphore alive.
    registry() = Semaphores{};
}

}  // namespace kelvo
