/*
 * Feeds an FsmKelvoSyncManager a made-up port list and fake workers, then checks which workers
 * start, stop or restart, what the device list holds and which maps reach the screen queue.
 * attach() replaces the list that the next poll() reads, setup() wires it into the scanner, and
 * FakeWorkers records each start. Tests of single polls call poll() on the test thread; those of
 * the handshake, the stop and the single-runner guard run the manager on its own thread and wait
 * with eventually(). Queues, device list and held chips are process-wide, so the fixture resets
 * them.
 */
#include "engine/fsm_kelvosync_manager.h"

#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/queue_network.h"
#include "core/wait.h"
#include "engine/device_list.h"
#include "fake_workers.h"
#include "serial/held_ftdi_chips.h"

namespace kelvo {
namespace {

using testing::eventually;
using testing::FakeWorkers;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// The search resumes one character after the start of each hit, so overlapping hits count too:
// "aa" is found twice in "aaa".
int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Vendor and product id are the same for every port built here, so only the start of the serial
// tells the sensor kinds apart, for example ZQK1 from ZQK2.
CommPort ftdi_port(const std::string& port, const std::string& serial) {
    return {port, serial, 0x0403, 0x6001};
}
// Here the product id selects the kind: 0x8000 leads to an FsmKelvo3SensorWorker and 0x8002 to an
// FsmKelvoGtwSensorWorker.
CommPort native_port(const std::string& port, const std::string& serial, int pid) {
    return {port, serial, KELVO3_VID, pid};
}

class ManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_qnet();
        reset_devicelist();
        qnet().newQueue("kelvosyncerscreen");
    }
    void TearDown() override {
        workers_.stop_all();
        reset_devicelist();
        // A chip still marked as held would keep its sensor listed in a later test even though its
        // port is gone.
        reset_held_ftdi_chips();
    }

    // The lister captures the fixture, not a copy of the ports, so attach() and lister_fails_ also
    // affect a manager that has already been built. Kinds in missing are left out of the worker
    // registry.
    DiscoverySetup setup(const std::set<WorkerKind>& missing = {}) {
        PortListers listers{[this] {
                                if (lister_fails_) throw std::runtime_error("sp_list_ports failed");
                                std::lock_guard lock(ports_lock_);
                                return ports_;
                            },
                            [] { return std::vector<std::string>{}; }};
        return {std::make_shared<PortScanner>(listers, "linux"),
                std::make_shared<const WorkerRegistry>(workers_.registry(missing))};
    }
    void attach(std::vector<CommPort> ports) {
        // A manager running on its own thread may be reading the list at this moment, so both
        // sides take the lock.
        std::lock_guard lock(ports_lock_);
        ports_ = std::move(ports);
    }
    // Every "kelvosensors" map sent to the screen since the last call.
    std::vector<Json> screen_maps() {
        std::vector<Json> maps;
        // Empties the whole queue and ignores messages of other kinds. Tests also call this
        // without using the result, just to discard maps from earlier polls.
        for (const Json& msg : qnet().gets("kelvosyncerscreen")) {
            if (msg.contains("kelvosensors")) maps.push_back(msg["kelvosensors"]);
        }
        return maps;
    }
    std::string poll_logged(FsmKelvoSyncManager& manager) {
        // Only one stdout capture can be active at a time, so this must not be called while a test
        // holds its own capture.
        CaptureStdout();
        manager.poll();
        return GetCapturedStdout();
    }

    // A nominal second lasts one millisecond here.
    ScopedTimescale fast{0.001};
    FakeWorkers workers_;
    std::mutex ports_lock_;
    std::vector<CommPort> ports_;
    std::atomic<bool> lister_fails_{false};
};

TEST_F(ManagerTest, EachSensorGetsTheWorkerOfItsKindAndARow) {
    // Four of these ports have a worker kind and the ZQK3 one has none. The second serial is in
    // lower case, to show that the case of the prefix does not matter.
    attach({ftdi_port("/dev/ttyUSB0", "ZQK2ABCDE1"), ftdi_port("/dev/ttyUSB1", "zqk1FGHIJ1"),
            native_port("/dev/ttyACM0", "F412FA000001", 0x8000),
            native_port("/dev/ttyACM1", "F412FA000002", 0x8002),
            ftdi_port("/dev/ttyUSB2", "ZQK3KLMNO1")});
    FsmKelvoSyncManager manager(setup());
    const std::string out = poll_logged(manager);

    const auto starts = workers_.starts();
    ASSERT_EQ(starts.size(), 4u);
    EXPECT_EQ(starts[0].kind, WorkerKind::FsmKelvo2SensorWorker);
    // The id is the serial without its last character and with the leading letters in lower case:
    // "ZQK2ABCDE1" gives "zqk2ABCDE".
    EXPECT_EQ(starts[0].args.portid, "zqk2ABCDE");
    EXPECT_EQ(starts[0].args.commport, "/dev/ttyUSB0");
    EXPECT_EQ(starts[0].args.ftd2xxport, "zqk2ABCDE");
    EXPECT_EQ(starts[1].kind, WorkerKind::FsmKelvoSensorWorker);
    EXPECT_EQ(starts[1].args.serialport, "zqk1FGHIJ");
    EXPECT_EQ(starts[1].args.commport, "/dev/ttyUSB1") << "for its row queue";
    EXPECT_EQ(starts[2].kind, WorkerKind::FsmKelvo3SensorWorker);
    EXPECT_EQ(starts[2].args.commport, "/dev/ttyACM0");
    EXPECT_EQ(starts[3].kind, WorkerKind::FsmKelvoGtwSensorWorker);
    for (const auto& start : starts) EXPECT_EQ(start.args.qnetcallback, "kelvosyncerscreen");

    // The list keeps the order in which the ports were reported. Native ports appear under their
    // port name, as they have no id taken from the serial.
    EXPECT_EQ(devicelist().devices(),
              (std::vector<std::string>{"zqk2ABCDE", "zqk1FGHIJ", "/dev/ttyACM0", "/dev/ttyACM1",
                                        "zqk3KLMNO"}));
    const auto maps = screen_maps();
    ASSERT_EQ(maps.size(), 1u);
    EXPECT_EQ(maps[0].size(), 5u) << "the version-3 sensor has a row too";
    const Json& row = maps[0]["zqk3KLMNO"];
    EXPECT_EQ(row["commport"], "/dev/ttyUSB2");
    EXPECT_EQ(row["commserial"], "ZQK3KLMNO1");
    EXPECT_EQ(row["vid"], 0x0403);
    EXPECT_EQ(row["ftd2xxport"], "zqk3KLMNO");
    EXPECT_EQ(count_of(out, "INFO | FsmKelvoSyncManager:Entering: "), 5);

    // The version-3 sensor never gets a worker: it is entered again on every poll, its row stays.
    for (int poll = 0; poll < 2; ++poll) {
        const std::string again = poll_logged(manager);
        // Comparing the whole output also proves that the four sensors with a running worker were
        // not entered again.
        EXPECT_EQ(again, "INFO | FsmKelvoSyncManager:Entering: zqk3KLMNO\n");
    }
    // A map is sent only when the set of port ids changes; entering the same sensor again does not
    // count.
    EXPECT_TRUE(screen_maps().empty());
    EXPECT_EQ(workers_.starts().size(), 4u);
}

TEST_F(ManagerTest, UnpluggingStopsTheWorkerAndSendsTheReducedMapInTheSamePoll) {
    attach({ftdi_port("/dev/ttyUSB0", "ZQK2ABCDE1"), native_port("/dev/ttyACM0", "F4", 0x8000)});
    FsmKelvoSyncManager manager(setup());
    manager.poll();
    // Discards the map of the first poll, so that the one checked below must come from the second.
    screen_maps();
    ASSERT_EQ(workers_.running(), 2);

    attach({native_port("/dev/ttyACM0", "F4", 0x8000)});
    const std::string out = poll_logged(manager);
    EXPECT_THAT(out, HasSubstr("INFO | FsmKelvoSyncManager:Exiting: zqk2ABCDE\n"));
    EXPECT_FALSE(devicelist().contains("zqk2ABCDE"));
    // The stop is requested within the poll, but the thread ends in its own time, which is why the
    // running count is awaited further down.
    EXPECT_TRUE(workers_.starts()[0].thread->stop_requested());
    const auto maps = screen_maps();
    ASSERT_EQ(maps.size(), 1u);
    EXPECT_EQ(maps[0].size(), 1u);
    EXPECT_TRUE(maps[0].contains("/dev/ttyACM0"));
    EXPECT_TRUE(eventually([&] { return workers_.running() == 1; }));
    EXPECT_EQ(manager.kelvosensors().size(), 1u);
}

TEST_F(ManagerTest, TheScreenGetsThePortsInTextOrder) {
    // Listed as COM3 before COM10, the ports come out the other way round, since "1" sorts before
    // "3" when names are compared as text.
    attach({native_port("COM3", "F4000003", 0x8000), native_port("COM10", "F4000010", 0x8000)});
    FsmKelvoSyncManager manager(setup());
    manager.poll();
    const auto maps = screen_maps();
    ASSERT_EQ(maps.size(), 1u);
    std::vector<std::string> order;
    for (const auto& [portid, record] : maps[0].items()) order.push_back(portid);
    EXPECT_EQ(order, (std::vector<std::string>{"COM10", "COM3"}));
}

TEST_F(ManagerTest, AnEndedWorkerIsRestartedOnTheNextPollWhileItsPortIsListed) {
    attach({native_port("COM3", "F4000003", 0x8000), native_port("COM4", "F4000004", 0x8000),
            native_port("COM5", "F4000005", 0x8000)});
    // Has to be set before the poll that starts the workers. COM3 and COM4 then end by themselves
    // and only the worker of COM5 keeps running.
    workers_.end_at_once("COM3");
    workers_.end_at_once("COM4");
    FsmKelvoSyncManager manager(setup());
    manager.poll();
    screen_maps();
    ASSERT_TRUE(eventually([&] { return workers_.running() == 1; }));

    // Without this the replacements would end at once too, and the running count of 3 below could
    // not be relied on.
    workers_.keep_running("COM3");
    workers_.keep_running("COM4");
    const std::string out = poll_logged(manager);
    EXPECT_EQ(count_of(out, "Entering: "), 2) << "both ended workers are replaced in the same poll";
    EXPECT_THAT(out, HasSubstr("Entering: COM3\n"));
    EXPECT_THAT(out, HasSubstr("Entering: COM4\n"));
    EXPECT_THAT(out, Not(HasSubstr("Exiting")));
    // Three starts in the first poll plus two replacements.
    EXPECT_EQ(workers_.starts().size(), 5u);
    EXPECT_EQ(workers_.running(), 3);
    EXPECT_TRUE(screen_maps().empty()) << "the port names did not change";
}

TEST_F(ManagerTest, AFailingListerSkipsThePollAndTheNextOneWorks) {
    attach({native_port("COM3", "F4000003", 0x8000)});
    FsmKelvoSyncManager manager(setup());
    lister_fails_ = true;
    // The exception is caught inside poll(): it leaves one log line, starts nothing and does not
    // reach the caller.
    EXPECT_EQ(poll_logged(manager), "ERROR | FsmKelvoSyncManager:Error\n");
    EXPECT_TRUE(workers_.starts().empty());
    lister_fails_ = false;
    manager.poll();
    EXPECT_EQ(workers_.starts().size(), 1u);
}

TEST_F(ManagerTest, AKindWithoutARegisteredWorkerGetsARowAndOneWarning) {
    attach({ftdi_port("/dev/ttyUSB0", "ZQK2ABCDE1")});
    // The sensor's kind is still recognised, but the registry has no worker for it, so it is
    // listed without a thread.
    FsmKelvoSyncManager manager(setup({WorkerKind::FsmKelvo2SensorWorker}));
    const std::string first = poll_logged(manager);
    EXPECT_EQ(count_of(first, "WARN | FsmKelvoSyncManager:No FsmKelvo2SensorWorker available for "),
              1);
    EXPECT_EQ(screen_maps().size(), 1u);
    const std::string second = poll_logged(manager);
    // With no worker alive the sensor is entered again on each poll, but the warning is not
    // repeated.
    EXPECT_EQ(second, "INFO | FsmKelvoSyncManager:Entering: zqk2ABCDE\n");
}

TEST_F(ManagerTest, HandshakeWaitsForTheApplicationsAnswer) {
    qnet().newQueue("mainapp");
    FsmKelvoSyncManager manager(setup());
    std::atomic<bool> done{false};
    // runwait() blocks until the answer arrives, so it needs a thread of its own while the test
    // plays the application.
    auto handle = Thread::start([&] {
        manager.runwait();
        done = true;
    });
    std::string replyto;
    ASSERT_TRUE(eventually([&] {
        // The ping carries the name of the queue to answer on. A message without one yields an
        // empty text, so the wait goes on.
        for (const Json& msg : qnet().gets("mainapp")) replyto = msg.value("ping", "");
        return !replyto.empty();
    }));
    EXPECT_EQ(replyto, manager.qname);
    EXPECT_FALSE(done.load()) << "no answer yet";
    // Only the arrival of a pong is shown to matter: the single-runner test below answers with "x"
    // and the manager carries on as well.
    qnet().put(replyto, Json{{"pong", "KelvoSync"}});
    ASSERT_TRUE(handle->join(20.0));
    EXPECT_TRUE(done.load());
}

TEST_F(ManagerTest, AStopRequestsTheStopOfEveryWorkerAndRunReturns) {
    attach({native_port("COM3", "F4000003", 0x8000), native_port("COM4", "F4000004", 0x8002)});
    FsmKelvoSyncManager manager(setup());
    std::atomic<bool> returned{false};
    auto handle = Thread::start([&] {
        // run() goes straight to polling; unlike the launched thread in the next test, it needs no
        // answered ping before workers start.
        manager.run();
        returned = true;
    });
    ASSERT_TRUE(eventually([&] { return workers_.running() == 2; }));
    // This only requests the stop. run() returns within the join, and the workers it asked to stop
    // may end a little later.
    handle->terminate();
    ASSERT_TRUE(handle->join(20.0));
    EXPECT_TRUE(returned.load());
    EXPECT_TRUE(eventually([&] { return workers_.running() == 0; }));
}

TEST_F(ManagerTest, OnlyOneManagerRunsAtATime) {
    qnet().newQueue("mainapp");
    // Both launches must share this one guard, because it is what decides which of them may run.
    auto guard = std::make_shared<SingleRunnerGuard>();
    attach({native_port("COM3", "F4000003", 0x8000)});
    // The lines come from two manager threads, so the capture starts before the first launch and
    // is read only after both have been joined.
    CaptureStdout();
    ThreadHandle first = LaunchFsmKelvoSyncManagerThread(setup(), guard);
    // Without this wait the second launch could take the guard first and the roles would be
    // swapped.
    ASSERT_TRUE(eventually([&] { return guard->held(); }));
    ThreadHandle second = LaunchFsmKelvoSyncManagerThread(setup(), guard);
    // The second thread is never asked to stop; it ends by itself because the guard is taken.
    ASSERT_TRUE(second->join(20.0));
    // Answer the first one's ping so that it polls.
    ASSERT_TRUE(eventually([&] {
        for (const Json& msg : qnet().gets("mainapp"))
            qnet().put(msg["ping"].get<std::string>(), Json{{"pong", "x"}});
        // Workers start only after the handshake, so a running worker proves that the pong
        // arrived.
        return workers_.running() == 1;
    }));
    first->terminate();
    ASSERT_TRUE(first->join(20.0));
    const std::string out = GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("WARN | FsmKelvoSyncManager:SKIP FsmKelvoSyncManager(" +
                               second->description() + "), BLOCKED\n"));
    EXPECT_THAT(out, HasSubstr("INFO | FsmKelvoSyncManager:Init FsmKelvoSyncManager (" +
                               first->description() + ")\n"));
    EXPECT_THAT(out, HasSubstr("INFO | FsmKelvoSyncManager:FsmKelvoSyncManager runwait\n"
                               "send ping\n"));
    EXPECT_THAT(out, HasSubstr("Exiting FsmKelvoSyncManager(" + first->description() + ")"));
    // The blocked runner logs its exit as well, although it never polled.
    EXPECT_THAT(out, HasSubstr("Exiting FsmKelvoSyncManager(" + second->description() + ")"));
    EXPECT_FALSE(guard->held());
    EXPECT_TRUE(eventually([&] { return workers_.running() == 0; }));
}

TEST_F(ManagerTest, AStaleGuardOfAnEndedRunnerIsRecovered) {
    qnet().newQueue("mainapp");
    auto guard = std::make_shared<SingleRunnerGuard>();
    ThreadHandle ended = Thread::start([] {});
    ASSERT_TRUE(ended->join(20.0));
    // Leaves the guard held by a thread that has already ended. The launch below has to notice
    // this and take the guard over, or no manager could run again.
    ASSERT_TRUE(guard->try_acquire(ended));
    ThreadHandle manager = LaunchFsmKelvoSyncManagerThread(setup(), guard);
    // peek() leaves the ping unanswered in the queue, so the stop that follows has to end a
    // manager still waiting in its handshake.
    ASSERT_TRUE(eventually([&] { return qnet().peek("mainapp").has_value(); }))
        << "it took the guard and pings";
    manager->terminate();
    ASSERT_TRUE(manager->join(20.0));
    EXPECT_FALSE(guard->held());
}

}  // namespace
}  // namespace kelvo

namespace kelvo {
namespace {

// While our own link holds a chip its system port is gone (the kernel driver let go of it):
// the sensor keeps its worker and its place in the device list, and leaves once the chip is
// released and its port has not come back.
TEST_F(ManagerTest, ASensorWhoseChipWeHoldStaysWhileItsPortIsGone) {
    // Two sensors of the same kind, so that the second shows what happens to one whose chip is not
    // held.
    attach({ftdi_port("/dev/ttyUSB0", "ZQK2ABCDE1"), ftdi_port("/dev/ttyUSB1", "ZQK2FGHIJ1")});
    FsmKelvoSyncManager manager(setup());
    manager.poll();
    ASSERT_EQ(workers_.running(), 2);
    const auto started = workers_.starts().size();

    hold_ftdi_chip("ZQK2abcde");  // serials compare ignoring case
    attach({});                   // both ports vanish; only one of the chips is ours
    std::string out = poll_logged(manager);
    EXPECT_THAT(out, Not(HasSubstr("Exiting: zqk2ABCDE")));
    EXPECT_THAT(out, HasSubstr("Exiting: zqk2FGHIJ"));
    EXPECT_TRUE(devicelist().contains("zqk2ABCDE"));
    EXPECT_FALSE(devicelist().contains("zqk2FGHIJ"));
    ASSERT_EQ(manager.kelvosensors().size(), 1u);
    // Starts are recorded in port order, so the first entry is the worker of the held sensor.
    EXPECT_FALSE(workers_.starts()[0].thread->stop_requested());

    // The port comes back under a new name: the same sensor, no second worker.
    attach({ftdi_port("/dev/ttyUSB7", "ZQK2ABCDE1")});
    // By the next poll the chip is free and its port is listed again, so the sensor stays because
    // of the port and no longer because of the hold.
    release_ftdi_chip("zqk2ABCDE");
    out = poll_logged(manager);
    EXPECT_THAT(out, Not(HasSubstr("Entering")));
    EXPECT_THAT(out, Not(HasSubstr("Exiting")));
    // The sensor is recognised by the id from its serial, so the change from ttyUSB0 to ttyUSB7
    // causes no new start.
    EXPECT_EQ(workers_.starts().size(), started);

    // Held again and released for good: it stays while the driver may still be attaching,
    // then leaves.
    hold_ftdi_chip("zqk2ABCDE");
    attach({});
    manager.poll();
    EXPECT_TRUE(devicelist().contains("zqk2ABCDE"));
    release_ftdi_chip("zqk2ABCDE");
    // The chip is free and its port is missing, yet the sensor stays, because the grace period
    // after a release is still running.
    manager.poll();
    EXPECT_TRUE(devicelist().contains("zqk2ABCDE"));
    // With no grace left the release counts as final at the next poll, which spares the test a
    // real wait.
    set_ftdi_release_grace(0);
    manager.poll();
    EXPECT_FALSE(devicelist().contains("zqk2ABCDE"));
    EXPECT_TRUE(manager.kelvosensors().empty());
    // Still the worker from the very first poll: it lived through the hold, the new port name and
    // the second hold.
    EXPECT_TRUE(workers_.starts()[0].thread->stop_requested());
}

}  // namespace
}  // namespace kelvo
