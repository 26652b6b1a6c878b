/*
 * Checks the id, text form and JSON record that a KelvoSensor derives from its PortRecord, and how
 * start, terminate and join behave with and without a worker for its kind.
 */
#include "engine/kelvo_sensor.h"

#include <gtest/gtest.h>

#include "core/wait.h"
#include "fake_workers.h"

namespace kelvo {
namespace {

TEST(KelvoSensorTest, TextFormAndRecord) {
    KelvoSensor sensor(PortRecord{"COM4", "ZQK2ABCDEA", 0x0403, 0x6001, "ZQK2ABCDE"});
    EXPECT_EQ(sensor.portid, "ZQK2ABCDE");
    EXPECT_EQ(sensor.text(), "<KelvoSensor COM4 0x403:0x6001>");
    KelvoSensor native(PortRecord{"/dev/ttyACM0", "F4", 12346, 32770, std::nullopt});
    // Without an ftd2xxport the id falls back to the port name.
    EXPECT_EQ(native.portid, "/dev/ttyACM0");
    // Both ids are shown in hexadecimal without padding: 12346 becomes 0x303a, and 0x0403 above
    // becomes 0x403.
    EXPECT_EQ(native.text(), "<KelvoSensor /dev/ttyACM0 0x303a:0x8002>");
    EXPECT_EQ(native.tojson(), (Json{{"portid", "/dev/ttyACM0"},
                                     {"commport", "/dev/ttyACM0"},
                                     {"commserial", "F4"},
                                     {"vid", 12346},
                                     {"pid", 32770},
                                     {"ftd2xxport", nullptr},
                                     {"fsmdic", Json::object()},
                                     {"status", nullptr},
                                     {"progress", 0}}));
}

TEST(KelvoSensorTest, WorkerLifecycle) {
    ScopedTimescale fast{0.001};
    testing::FakeWorkers workers;
    const WorkerRegistry registry = workers.registry();
    KelvoSensor none(PortRecord{"COM4", "ZQK3ABCDEA", 0x0403, 0x6001, "ZQK3ABCDE"});
    // No worker exists for this kind, so start() returns nothing, and terminate() and join() must
    // cope with a sensor that has no thread.
    EXPECT_EQ(none.start(registry, false), std::nullopt);
    EXPECT_FALSE(none.isalive());
    none.terminate();
    none.join();

    KelvoSensor sensor(PortRecord{"COM5", "F4", 12346, 0x8000, std::nullopt});
    EXPECT_EQ(sensor.start(registry, false), WorkerKind::FsmKelvo3SensorWorker);
    ASSERT_TRUE(sensor.workerthread);
    EXPECT_TRUE(sensor.isalive());
    sensor.terminate();
    sensor.join();
    // join() also drops the thread handle, so the sensor is back in its state before start().
    EXPECT_FALSE(sensor.workerthread);
    EXPECT_FALSE(sensor.isalive());
}

}  // namespace
}  // namespace kelvo
