/*
 * Checks how a port's serial number and USB ids select a worker kind, which arguments that kind
 * receives, and how a registered starter launches it. These are separate steps: choose_worker
 * gives the kind or nothing, worker_args fills the arguments from the port record, and the
 * registry hands back the starter to call with them.
 */
#include "engine/worker_registry.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

TEST(WorkerRegistryTest, WorkerChoiceTable) {
    using K = WorkerKind;
    struct Case {
        PortRecord record;
        bool inventorymode;
        std::optional<WorkerKind> expected;
    };
    // Gives the port's serial a trailing A and keeps the plain serial in the last field, the one
    // the choice and the arguments go by.
    const auto ftdi = [](std::string serial) {
        return PortRecord{"COM4", serial + "A", 0x0403, 0x6001, serial};
    };
    // Leaves the last field empty, so these ports are chosen by their ids; an empty serial rules
    // the port out even when the ids match.
    const auto native = [](int vid, int pid, std::string serial = "F412FA000001") {
        return PortRecord{"COM9", serial, vid, pid, std::nullopt};
    };
    // For FTDI ports the fourth character decides, in either case: 1 gives the first kind, and 2,
    // p or q the second. Other serials need inventory mode, except zqk3, which gets no worker even
    // then. In the native rows both ids must match, so 0x8000 under 0x0403 selects nothing.
    const std::vector<Case> cases{
        {ftdi("zqk1ABCDE"), false, K::FsmKelvoSensorWorker},
        {ftdi("ZQK2ABCDE"), false, K::FsmKelvo2SensorWorker},
        {ftdi("zqkpABCDE"), false, K::FsmKelvo2SensorWorker},
        {ftdi("zqkQABCDE"), false, K::FsmKelvo2SensorWorker},
        {ftdi("zqk3ABCDE"), false, std::nullopt},
        {ftdi("zqk3ABCDE"), true, std::nullopt},
        {ftdi("zqkxABCDE"), false, std::nullopt},
        {ftdi("zqkxABCDE"), true, K::FsmKelvo2SensorWorker},
        {ftdi("FT123456"), false, std::nullopt},
        {ftdi("FT123456"), true, K::FsmKelvo2SensorWorker},
        {native(0x303A, 0x4001), false, K::FsmKelvo3SensorWorker},
        {native(0x303A, 0x8000), false, K::FsmKelvo3SensorWorker},
        {native(0x303A, 0x8001), false, K::FsmKelvo3SensorWorker},
        {native(0x303A, 0x8002), false, K::FsmKelvoGtwSensorWorker},
        {native(0x303A, 0x8003), false, std::nullopt},
        {native(0x0403, 0x8000), false, std::nullopt},
        {native(0x303A, 0x8000, ""), false, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(choose_worker(c.record, c.inventorymode), c.expected)
            << c.record.portid() << " inventory " << c.inventorymode;
    }
}

TEST(WorkerRegistryTest, EachKindGetsItsOwnArguments) {
    const PortRecord ftdi{"COM4", "ZQK2ABCDEA", 0x0403, 0x6001, "ZQK2ABCDE"};
    // The same record serves two kinds, since worker_args does not check that the serial fits the
    // kind.
    const WorkerArgs second = worker_args(WorkerKind::FsmKelvo2SensorWorker, ftdi);
    EXPECT_EQ(second.qnetcallback, "kelvosyncerscreen");
    EXPECT_EQ(second.portid, "ZQK2ABCDE");
    EXPECT_EQ(second.commport, "COM4");
    EXPECT_EQ(second.ftd2xxport, "ZQK2ABCDE");

    const WorkerArgs first = worker_args(WorkerKind::FsmKelvoSensorWorker, ftdi);
    EXPECT_EQ(first.portid, "ZQK2ABCDE");
    EXPECT_EQ(first.serialport, "ZQK2ABCDE");
    EXPECT_EQ(first.commport, "COM4") << "the first generation's row queue is named after it";

    const WorkerArgs third =
        worker_args(WorkerKind::FsmKelvo3SensorWorker, {"COM9", "F4", 0x303A, 0x8000, {}});
    EXPECT_EQ(third.commport, "COM9");
    // Without a plain serial the portid is empty; the port's own serial "F4" is not used in its
    // place.
    EXPECT_EQ(third.portid, "");
}

TEST(WorkerRegistryTest, AStarterRunsTheBodyOnANamedThread) {
    WorkerRegistry registry;
    // A kind that has not been added gives a null pointer, so a caller has to test the result
    // before calling it.
    EXPECT_EQ(registry.find(WorkerKind::FsmKelvo3SensorWorker), nullptr);
    std::string seen;
    registry.add(WorkerKind::FsmKelvo3SensorWorker,
                 worker_thread(WorkerKind::FsmKelvo3SensorWorker,
                               [&](const WorkerArgs& args) { seen = args.commport; }));
    WorkerArgs args;
    args.commport = "COM9";
    ThreadHandle handle = (*registry.find(WorkerKind::FsmKelvo3SensorWorker))(args);
    ASSERT_TRUE(handle->join(10.0));
    // seen is a plain string written on the other thread; the join above is what makes reading it
    // here valid.
    EXPECT_EQ(seen, "COM9");
    EXPECT_EQ(handle->name(), "FsmKelvo3SensorWorker");
}

}  // namespace
}  // namespace kelvo
