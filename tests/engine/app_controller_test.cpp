/*
 * Checks how AppController starts, stops and relaunches its updater and discovery threads, and how
 * it obeys commands put on the "mainapp" queue. Messages wait there until a test calls drain() on
 * its own thread, so a test launches or puts, drains, and then looks at the fake launchers' thread
 * lists, the hook records and the captured log. The last test swaps the fakes for the real
 * launchers and plays the UI loop itself.
 */
#include "engine/app_controller.h"

#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/queue_network.h"
#include "core/wait.h"

namespace kelvo {
namespace {

using ::testing::HasSubstr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Launchers whose threads run until stopped, counted per kind.
struct FakeLaunchers {
    // The lists keep threads the controller has already stopped, so index 0 stays the first launch
    // and a relaunch shows up as a second entry.
    std::vector<ThreadHandle> updaters;
    std::vector<ThreadHandle> managers;
    static ThreadHandle runner(const std::string& name) {
        return Thread::start([] { sleep_seconds(3600); }, name);
    }
    ThreadLaunchers launchers() {
        // The lambdas hold this object's address, so it must stay in place and outlive their use
        // by the controller.
        return {[this] { return updaters.emplace_back(runner("updater")); },
                [this] { return managers.emplace_back(runner("manager")); }};
    }
    static int alive(const std::vector<ThreadHandle>& threads) {
        int n = 0;
        for (const auto& t : threads) n += t->is_alive();
        return n;
    }
};

class AppControllerTest : public ::testing::Test {
  protected:
    void SetUp() override { reset_qnet(); }
    void TearDown() override {
        // A test may end with runners still in their hour-long sleep. Within a list all threads
        // are told to stop before the first join, so their endings overlap instead of adding up.
        for (auto* list : {&fake.updaters, &fake.managers}) {
            for (auto& t : *list) t->terminate();
            for (auto& t : *list) t->join(20.0);
        }
    }

    AppController make(std::string platform = "linux") {
        AppController app(
            fake.launchers(),
            {[this] { ++kills; }, [this](const std::string& exe) { started.push_back(exe); }},
            "KelvoSync", platform);
        // The trigger does nothing here, so these tests have to drain by hand.
        app.register_queue([] {});
        return app;
    }

    FakeLaunchers fake;
    int kills = 0;
    std::vector<std::string> started;
};

TEST_F(AppControllerTest, LaunchThreadsStartsTheUpdaterNowAndDiscoveryOnALaterDrain) {
    AppController app = make();
    CaptureStdout();
    app.launch_threads();
    EXPECT_EQ(fake.updaters.size(), 1u);
    EXPECT_TRUE(fake.managers.empty()) << "discovery waits for the next drain";
    app.drain();
    const std::string out = GetCapturedStdout();
    ASSERT_EQ(fake.managers.size(), 1u);
    EXPECT_EQ(app.child_threads().size(), 2u);
    EXPECT_THAT(out, HasSubstr("INFO | MainApp:launch_threads\n"));
    EXPECT_THAT(out, HasSubstr("INFO | MainApp:Launching LaunchFsmUpdaterThread: " +
                               std::to_string(fake.updaters[0]->ident()) + "\n"));
    EXPECT_THAT(out, HasSubstr("INFO | MainApp:Launching LaunchFsmKelvoSyncManagerThread: " +
                               std::to_string(fake.managers[0]->ident()) + "\n"));
}

TEST_F(AppControllerTest, LaunchingAgainStopsTheRunningThreadsFirst) {
    AppController app = make();
    CaptureStdout();
    app.launch_threads();
    app.drain();
    // One drain covers both steps of the relaunch: it handles this message and also the discovery
    // start that a launch leaves for later, since a new manager is alive right after it.
    qnet().put("mainapp", Json{{"launchthreads", true}});
    app.drain();
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(FakeLaunchers::alive(fake.updaters), 1);
    EXPECT_EQ(FakeLaunchers::alive(fake.managers), 1);
    EXPECT_FALSE(fake.updaters[0]->is_alive());
    EXPECT_FALSE(fake.managers[0]->is_alive());
    EXPECT_EQ(app.child_threads().size(), 2u);
    const std::string first = std::to_string(fake.updaters[0]->ident());
    EXPECT_THAT(out, HasSubstr("INFO | MainApp:Terminating " + first + "\n"));
    EXPECT_THAT(out, HasSubstr("INFO | MainApp:Terminated " + first + "\n"));

    qnet().put("mainapp", Json{{"killthreads", 1}});
    app.drain();
    EXPECT_TRUE(app.child_threads().empty());
    EXPECT_EQ(FakeLaunchers::alive(fake.updaters) + FakeLaunchers::alive(fake.managers), 0);
}

TEST_F(AppControllerTest, NoWorkerThreadsOnIos) {
    AppController app = make("ios");
    CaptureStdout();
    app.launch_threads();
    app.drain();
    GetCapturedStdout();
    EXPECT_TRUE(fake.updaters.empty());
    EXPECT_TRUE(fake.managers.empty());
}

TEST_F(AppControllerTest, CommandsOfTheMainappQueue) {
    AppController app = make();
    // The reply queue is made before the ping, whose value names the queue to answer on.
    qnet().newQueue("fsmkelvosyncmanager_x");
    CaptureStdout();
    qnet().put("mainapp", Json{{"ping", "fsmkelvosyncmanager_x"}, {"unknown", 1}});
    qnet().put("mainapp",
               Json{{"startexternalprocess", "/opt/kelvosync/updater"}, {"kill", "kill"}});
    // The drain has to get past an unknown key and a message that is no map without throwing.
    qnet().put("mainapp", Json("not a map"));
    app.drain();
    const std::string out = GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("got ping, send pong KelvoSync\n"));
    EXPECT_EQ(qnet().get("fsmkelvosyncmanager_x"), (Json{{"pong", "KelvoSync"}}));
    EXPECT_EQ(kills, 1);
    EXPECT_EQ(started, (std::vector<std::string>{"/opt/kelvosync/updater"}));
}

TEST_F(AppControllerTest, WithTheRealLaunchersDiscoveryAnswersThePing) {
    ScopedTimescale fast{0.001};
    // Counted on a worker thread and read on the test's thread, hence atomic.
    std::atomic<int> scans{0};
    PortListers listers{[&] {
                            ++scans;
                            return std::vector<CommPort>{};
                        },
                        {}};
    auto setup = DiscoverySetup{std::make_shared<PortScanner>(listers, "linux"),
                                std::make_shared<const WorkerRegistry>()};
    std::atomic<int> requests{0};
    AppController app(make_thread_launchers(
                          [&](const std::string&) {
                              ++requests;
                              return Json{{"kelvosync_upgrade_version", ""}};
                          },
                          setup),
                      {});
    std::atomic<int> triggers{0};
    // The trigger may fire on a worker thread, so it just counts; draining stays on the test's
    // thread.
    app.register_queue([&] { ++triggers; });
    CaptureStdout();
    app.launch_threads();
    // The UI loop: drain whenever the trigger fired, until discovery has its answer and scans.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end && (scans.load() == 0 || requests.load() == 0)) {
        // The count is cleared before the drain, so a trigger that fires during the drain is kept
        // for the next round.
        if (triggers.exchange(0) > 0) app.drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Stopping comes before the capture ends, so that discovery's exit line is in the output, and
    // before the locals the threads use by reference go away.
    app.kill_threads();
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(requests.load(), 1);
    EXPECT_THAT(out, HasSubstr("got ping, send pong KelvoSync\n"));
    EXPECT_THAT(out, HasSubstr("INFO | FsmKelvoSyncManager:FsmKelvoSyncManager run\n"));
    EXPECT_THAT(out, HasSubstr("Exiting FsmKelvoSyncManager("));
}

}  // namespace
}  // namespace kelvo
