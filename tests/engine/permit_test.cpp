/*
 * Lets threads compete for semaphore permits and checks who holds one, how a waiter gets one and
 * that it comes back on each way out. plug() lists a port and starts a ConnectFsm for it on a new
 * thread; the machine takes a connect permit, reports through its Sensor and holds on until the
 * test sets go. The semaphores and the device list are process-wide, so the fixture resets both
 * before each test.
 */
#include "engine/permit.h"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "core/queue_network.h"
#include "core/thread.h"
#include "core/wait.h"
#include "engine/device_list.h"
#include "engine/state_rows.h"
#include "engine/sync_fsm.h"

namespace kelvo {
namespace {

// Waits (in real time, bounded) until cond holds.
template <typename Cond>
bool eventually(Cond cond, double seconds = 20.0) {
    // Uses the steady clock directly, so the bound stays in real seconds whatever time scale a
    // test has set.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One last look, for a condition that came true during the final sleep.
    return cond();
}

// How a machine leaves its serial state once it holds the permit.
enum class WayOut { next, error, stop };

// Shared by the test and the machine's thread. The flags that change while it runs are atomic;
// port and wayout are set before the thread starts and then only read.
struct Sensor {
    std::string port;
    std::atomic<bool> go{false};
    WayOut wayout = WayOut::next;
    std::atomic<bool> holding{false};
    std::atomic<bool> unplugged{false};
    ThreadHandle thread;
};

// A state machine whose `serial` state takes a connect permit as the second generation does:
// "Connect Wait" while none is free, "unplugged" when the port leaves the device list.
class ConnectFsm : public SyncFsm {
  public:
    explicit ConnectFsm(Sensor& sensor)
        : SyncFsm("dev_{}", sensor.port, kFirstGenerationRun), sensor_(sensor) {
        install_rows(*this, {{"serial", [this] { return _serial(); },
                              {{"next", "exit"}, {"unplugged", "unplugged"}}},
                             {"unplugged",
                              [this] {
                                  sensor_.unplugged = true;
                                  return Edge("next");
                              },
                              {{"next", "exit"}}}});
    }

    Edge _serial() {
        // The permit is a local object, so its destructor gives it back on a return, an exception
        // or a stop alike. It comes back empty when the port is no longer listed.
        Permit permit = take_permit(
            KelvoSyncerCommSemaphore(),
            {.on_wait =
                 [this] { qnet.put(kelvorow_qname, make_call("set_status", {"Connect Wait"})); },
             .isstillpluggedin = [this] { return devicelist().contains(sensor_.port); }});
        if (!permit) return "unplugged";
        sensor_.holding = true;
        while (!sensor_.go) sleep_seconds(1.0);
        if (sensor_.wayout == WayOut::error) throw std::runtime_error("open failed");
        if (sensor_.wayout == WayOut::stop) Thread::current()->terminate();
        // The terminate() above only records a request; this call is what unwinds the state when
        // one is pending.
        threadcheckstop();
        return "next";
    }

  private:
    Sensor& sensor_;
};

class PermitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_qnet();
        reset_semaphores();
        reset_devicelist();
    }
    void TearDown() override {
        // All machines are let go before the first join, because one still waiting for a permit
        // can finish only after another has given its own back.
        for (auto& sensor : sensors_) sensor->go = true;
        for (auto& sensor : sensors_) {
            if (sensor->thread) sensor->thread->join(20.0);
        }
        reset_devicelist();
    }

    Sensor& plug(const std::string& port, WayOut wayout = WayOut::next) {
        auto sensor = std::make_unique<Sensor>();
        sensor->port = port;
        sensor->wayout = wayout;
        // The port is listed before the thread starts; otherwise a machine that has to wait would
        // find itself unplugged.
        devicelist().append(port);
        qnet().newQueue("row_" + port);
        Sensor& ref = *sensor;
        // The vector holds pointers, so a Sensor keeps its address when more are added and the
        // reference used by its thread stays valid.
        sensors_.push_back(std::move(sensor));
        ref.thread = Thread::start([&ref] {
            ConnectFsm fsm(ref);
            fsm.run();
        });
        return ref;
    }

    // "Connect Wait" row calls sent so far to the port's row.
    int waits_shown(const std::string& port) {
        // Reading empties the queue, so the count is kept in waits_ and grows from call to call.
        for (const Json& msg : qnet().gets("row_" + port))
            waits_[port] += msg == make_call("set_status", {"Connect Wait"});
        return waits_[port];
    }
    std::map<std::string, int> waits_;

    ScopedTimescale fast{0.001};
    std::vector<std::unique_ptr<Sensor>> sensors_;
};

TEST_F(PermitTest, TheEleventhWaitsForAConnectPermitAndLeavesHoldingNoneWhenUnplugged) {
    std::vector<Sensor*> first;
    // The connect semaphore has ten permits, so these ten machines use up all of them.
    for (int i = 1; i <= 10; ++i) first.push_back(&plug("COM" + std::to_string(i)));
    ASSERT_TRUE(eventually([&] { return KelvoSyncerCommSemaphore()->available() == 0; }));

    Sensor& eleventh = plug("COM11");
    ASSERT_TRUE(eventually([&] { return waits_shown("COM11") >= 2; }))
        << "shows Connect Wait at every try";
    EXPECT_FALSE(eleventh.holding.load());

    first[0]->go = true;  // one of the ten finishes and gives its permit back
    ASSERT_TRUE(eventually([&] { return eleventh.holding.load(); }));
    // Still zero, because the permit given back by the first machine is now held by the eleventh.
    EXPECT_EQ(KelvoSyncerCommSemaphore()->available(), 0);

    // A twelfth waits too; unplugged while waiting, it goes to "unplugged" holding nothing.
    Sensor& twelfth = plug("COM12");
    ASSERT_TRUE(eventually([&] { return waits_shown("COM12") >= 1; }));
    std::vector<std::string> ids = devicelist().devices();
    std::erase(ids, "COM12");
    // Taking the port off the device list is what unplugging means here; the waiting machine asks
    // for it through isstillpluggedin.
    devicelist().set(ids);
    ASSERT_TRUE(eventually([&] { return twelfth.unplugged.load(); }));
    ASSERT_TRUE(twelfth.thread->join(20.0));
    EXPECT_FALSE(twelfth.holding.load());
    EXPECT_EQ(KelvoSyncerCommSemaphore()->available(), 0) << "the unplugged one released nothing";

    for (auto* sensor : first) sensor->go = true;
    eleventh.go = true;
    // The counts below are final only after all threads have ended and their permits have been
    // destroyed.
    for (auto& sensor : sensors_) ASSERT_TRUE(sensor->thread->join(20.0));
    for (const SemaphoreHandle& semaphore :
         {KelvoSyncerCommSemaphore(), KelvoSyncerSyncSemaphore(), KelvoSyncerUploadSemaphore(),
          KelvoSyncerFw2Semaphore(), KelvoSyncerSetSerialSemaphore()}) {
        EXPECT_EQ(semaphore->available(), semaphore->count()) << semaphore->name();
    }
}

TEST_F(PermitTest, ThePermitGoesBackOnEveryWayOutOfTheState) {
    for (WayOut wayout : {WayOut::next, WayOut::error, WayOut::stop}) {
        // The three ways out have the values 0 to 2, which gives the ports COM20, COM21 and COM22.
        Sensor& sensor = plug("COM" + std::to_string(static_cast<int>(wayout) + 20), wayout);
        ASSERT_TRUE(eventually([&] { return sensor.holding.load(); }));
        // One machine runs at a time, so nine of the ten permits are free while it holds its own.
        EXPECT_EQ(KelvoSyncerCommSemaphore()->available(), 9);
        sensor.go = true;
        ASSERT_TRUE(sensor.thread->join(20.0));
        EXPECT_EQ(KelvoSyncerCommSemaphore()->available(), 10) << static_cast<int>(wayout);
    }
}

TEST_F(PermitTest, AStopRequestDoesNotEndTheWaitButTakesEffectAfterIt) {
    SemaphoreHandle upload = KelvoSyncerUploadSemaphore();
    // Takes all five upload permits by hand, so that the thread below has to wait.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(upload->try_acquire());
    std::atomic<int> waits{0};
    std::atomic<bool> got{false};
    auto handle = Thread::start([&] {
        Permit permit = take_permit(upload, {.on_wait = [&] { ++waits; }});
        got = true;
        // The stop requested during the wait takes effect here, with the permit already held, so
        // unwinding has to give it back.
        ThreadCheckStop();
    });
    ASSERT_TRUE(eventually([&] { return waits.load() >= 1; }));
    handle->terminate();
    ASSERT_TRUE(eventually([&] { return waits.load() >= 3; }))
        << "still waiting after the stop request";
    EXPECT_TRUE(handle->is_alive());
    upload->release();
    ASSERT_TRUE(handle->join(20.0));
    EXPECT_TRUE(got.load());
    EXPECT_EQ(upload->available(), 1) << "the permit went back when the stop unwound the holder";
    // Five were taken by hand and one was released above, which leaves these four to return.
    for (int i = 0; i < 4; ++i) upload->release();
}

// With a second between tries stretched to a quarter of an hour, the waiter can only have its
// permit within the test's bound if the release itself handed it over.
TEST_F(PermitTest, AReleasedPermitGoesToTheWaiterWithoutWaitingForItsNextTry) {
    // Replaces the fixture's scale for this test: a nominal second now lasts 1000 real ones.
    ScopedTimescale slow{1000.0};
    SemaphoreHandle sync = KelvoSyncerSyncSemaphore();
    for (int i = 0; i < sync->count(); ++i) ASSERT_TRUE(sync->try_acquire());
    std::atomic<int> waits{0};
    std::atomic<bool> got{false};
    auto handle = Thread::start([&] {
        Permit permit = take_permit(sync, {.on_wait = [&] { ++waits; }});
        got = permit.held();
    });
    // The release must come only after the thread has found no free permit and begun its first
    // wait.
    ASSERT_TRUE(eventually([&] { return waits.load() == 1; }));
    sync->release();
    ASSERT_TRUE(handle->join(20.0)) << "the waiter still waits for its next try";
    EXPECT_TRUE(got.load());
    EXPECT_EQ(waits.load(), 1) << "one wait status: the permit came within the first second";
    // Counts from 1 because one permit taken by hand was already released and has come back
    // through the waiter.
    for (int i = 1; i < sync->count(); ++i) sync->release();
}

TEST_F(PermitTest, ReleaseHappensExactlyOnce) {
    SemaphoreHandle limit = std::make_shared<BoundedSemaphore>(1, "test");
    {
        // Starts as true, so that finding false afterwards proves that try_permit() set it.
        bool unplugged = true;
        Permit permit = try_permit(limit, {}, unplugged);
        ASSERT_TRUE(permit);
        EXPECT_FALSE(unplugged);
        permit.release();
        EXPECT_FALSE(permit);
        // A second release, and moving from the emptied permit, must both leave the count at 1,
        // which is the semaphore's limit.
        permit.release();
        Permit moved = std::move(permit);
        EXPECT_EQ(limit->available(), 1);
    }
    // Checked again after the block, since the destructors of permit and moved have run by now and
    // must not release either.
    EXPECT_EQ(limit->available(), 1);
}

}  // namespace
}  // namespace kelvo
