/*
 * Takes permits from the process-wide semaphores and holds an FTDI chip, then checks how the
 * permits still out are collected, worded as one line and waited for. A snapshot from
 * permits_in_use, or from permits_in_use_after once a grace has been given, feeds
 * permits_at_exit_line. The semaphores and chip holds outlive a single test, so the fixture resets
 * them before and after each one.
 */
#include "engine/permits_at_exit.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/semaphores.h"
#include "serial/held_ftdi_chips.h"
#include "serial/serial_comm.h"

namespace kelvo {
namespace {

class PermitsAtExitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_semaphores();
        reset_FTD2xxSemaphore("linux");
        reset_held_ftdi_chips();
    }
    void TearDown() override { SetUp(); }
};

TEST_F(PermitsAtExitTest, NothingHeldSaysZero) {
    EXPECT_TRUE(permits_in_use().empty());
    EXPECT_EQ(permits_at_exit_line(permits_in_use()), "Permits in use at exit: 0");
}

TEST_F(PermitsAtExitTest, NamesEverySemaphoreAndChipStillHeld) {
    ASSERT_TRUE(KelvoSyncerUploadSemaphore()->try_acquire());
    ASSERT_TRUE(KelvoSyncerUploadSemaphore()->try_acquire());
    ASSERT_TRUE(FTD2xxSemaphore()->try_acquire());
    hold_ftdi_chip("FT12AB");
    // The total counts permits, not entries: 2 uploads, 1 FTD2xx and 1 chip make 4. The chip was
    // held as "FT12AB" but is reported in lower case.
    EXPECT_EQ(permits_at_exit_line(permits_in_use()),
              "Permits in use at exit: 4 (KelvoSyncerUploadSemaphore 2, FTD2xxSemaphore 1, "
              "FTDI chip ft12ab 1)");
    KelvoSyncerUploadSemaphore()->release();
    KelvoSyncerUploadSemaphore()->release();
    FTD2xxSemaphore()->release();
    release_ftdi_chip("FT12AB");
    EXPECT_EQ(permits_at_exit_line(permits_in_use()), "Permits in use at exit: 0");
}

TEST_F(PermitsAtExitTest, WaitsForAWorkerThatGivesItsPermitBackWhileUnwinding) {
    ASSERT_TRUE(KelvoSyncerSyncSemaphore()->try_acquire());
    std::thread worker([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        KelvoSyncerSyncSemaphore()->release();
    });
    // The grace must outlast the worker's 100 ms sleep, or the permit would still be reported; 30
    // seconds leaves room for a slow machine.
    EXPECT_TRUE(permits_in_use_after(30.0).empty());
    worker.join();

    // One that never gives it back is reported once the grace has passed.
    ASSERT_TRUE(KelvoSyncerCommSemaphore()->try_acquire());
    const auto held = permits_in_use_after(0.05);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].what, "KelvoSyncerCommSemaphore");
    KelvoSyncerCommSemaphore()->release();
}

}  // namespace
}  // namespace kelvo
