/*
 * Checks the process-wide semaphores and the bounded semaphore type beneath them: their names and
 * sizes, tries that fail instead of blocking, and what a reset does to permits already out. The
 * accessors hand out a shared handle, so a test starts with reset_semaphores when it depends on
 * full counts.
 */
#include "engine/semaphores.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

TEST(SemaphoresTest, FiveProcessWideSemaphoresWithTheirSizes) {
    reset_semaphores();
    struct Case {
        SemaphoreHandle semaphore;
        const char* name;
        int permits;
    };
    for (const Case& c :
         {Case{KelvoSyncerCommSemaphore(), "KelvoSyncerCommSemaphore", 10},
          Case{KelvoSyncerSyncSemaphore(), "KelvoSyncerSyncSemaphore", 10},
          Case{KelvoSyncerUploadSemaphore(), "KelvoSyncerUploadSemaphore", 5},
          Case{KelvoSyncerFw2Semaphore(), "KelvoSyncerFw2Semaphore", 10},
          Case{KelvoSyncerSetSerialSemaphore(), "KelvoSyncerSetSerialSemaphore", 1}}) {
        EXPECT_EQ(c.semaphore->name(), c.name);
        EXPECT_EQ(c.semaphore->count(), c.permits) << c.name;
        EXPECT_EQ(c.semaphore->available(), c.permits) << c.name;
    }
    EXPECT_EQ(KelvoSyncerCommSemaphore(), KelvoSyncerCommSemaphore()) << "one per process";
}

TEST(SemaphoresTest, TriesNeverBlockAndOverReleaseIsAnError) {
    BoundedSemaphore limit(2, "test");
    EXPECT_TRUE(limit.try_acquire());
    EXPECT_TRUE(limit.try_acquire());
    EXPECT_FALSE(limit.try_acquire());
    limit.release();
    limit.release();
    EXPECT_EQ(limit.available(), 2);
    // With both permits back, a third release would lift the count above its size of 2. It throws
    // and leaves the count as it was.
    EXPECT_THROW(limit.release(), SemaphoreOverRelease);
    EXPECT_EQ(limit.available(), 2);
}

TEST(SemaphoresTest, ResetGivesFullSemaphoresAndOldPermitsReturnToTheOldOnes) {
    reset_semaphores();
    // Keeping the handle keeps the old semaphore usable after the reset, so its permit goes back
    // to where it was taken. The replacement starts at 5 and is not touched by that late release.
    SemaphoreHandle old = KelvoSyncerUploadSemaphore();
    ASSERT_TRUE(old->try_acquire());
    reset_semaphores();
    EXPECT_NE(KelvoSyncerUploadSemaphore(), old);
    EXPECT_EQ(KelvoSyncerUploadSemaphore()->available(), 5);
    old->release();
    EXPECT_EQ(old->available(), 5);
}

}  // namespace
}  // namespace kelvo
