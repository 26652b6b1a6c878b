// Unplugging a second-generation sensor at every stage of its road: the worker ends, nothing
// it took stays taken, the sensor is cleared only when its data went up and was acknowledged,
// and a sensor that kept its data has it uploaded and cleared at the next plug-in.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/s3_client.h"
#include "devices/kelvo2/road_fixture.h"

namespace kelvo::kelvo2 {
namespace {

struct UnplugCase {
    const char* where;
    bool firmware;  // the server wants other firmware: the road writes pages
    Json fault;     // the sensor's aimed fault that pulls it out; null: the test pulls it out
    const char* unplug_at_status;  // without a fault: once the row shows this
    bool erased;                   // "go" went out before the sensor left
    bool status_prefix = false;    // unplug_at_status is the start of the status
};

void PrintTo(const UnplugCase& c, std::ostream* os) {
    *os << c.where;
}

class UnplugInEveryState : public FsmReaderRoad,
                           public ::testing::WithParamInterface<UnplugCase> {};

Json unplug_after(const char* command) {
    return Json{{"kind", "unplug"}, {"after", command}};
}
Json unplug_at(const char* block, int index) {
    return Json{{"kind", "unplug"}, {"at", block}, {"index", index}};
}

TEST_P(UnplugInEveryState, EndsCleanlyAndLosesNothing) {
    const UnplugCase& c = GetParam();
    start(world_with([&](Json& sensor, Json&) {
        if (!c.firmware) sensor["server"]["appsha"] = 77;
    }));
    const std::string sensorpath = std::string("/sensors/") + kSensor;
    const Json before = inspect()["memory"];
    ASSERT_GT(before["records"].get<int>(), 0);

    // Connect Wait: every connect slot is taken by someone else.
    std::vector<SemaphoreHandle> taken;
    if (std::string(c.where) == "connect wait")
        while (KelvoSyncerCommSemaphore()->try_acquire())
            taken.push_back(KelvoSyncerCommSemaphore());
    // The upload takes long enough to be caught in the middle.
    if (std::string(c.where) == "upload")
        sim_->control_post("/s3/faults", Json{{"delay", 2.0}, {"count", 1}});
    // S3 stores the object but its answer never comes, on every try of the client (whether
    // the object goes up whole or in parts): the sensor leaves while the state shows the
    // failure.
    if (std::string(c.where) == "upload answer lost")
        for (const char* operation : {"PutObject", "CompleteMultipartUpload"})
            sim_->control_post("/s3/faults", Json{{"operation", operation},
                                                  {"lose_answer", true},
                                                  {"count", S3SendLimits{}.attempts}});
    // The completion call is answered (200) only after the sensor has left.
    if (std::string(c.where) == "completion")
        sim_->control_post("/server/faults", Json{{"path", "/kelvo/gpsduploadcomplete"},
                                                  {"delay", 2.0},
                                                  {"count", 1}});
    if (!c.fault.is_null()) sim_->control_post(sensorpath + "/faults", c.fault);

    ThreadHandle first;
    const bool pulled = run_until(
        [&] {
            if (!first) first = worker();
            if (!c.fault.is_null()) return inspect()["aimed_faults"].empty();
            const bool at_status =
                c.status_prefix ? std::any_of(statuses_.begin(), statuses_.end(),
                                              [&](const std::string& status) {
                                                  return status.starts_with(c.unplug_at_status);
                                              })
                                : shown(c.unplug_at_status);
            if (!at_status) return false;
            sim_->control_post(sensorpath + "/unplug");
            return true;
        },
        120);
    ASSERT_TRUE(pulled) << Json(statuses_).dump();
    ASSERT_TRUE(first);
    EXPECT_TRUE(run_until([&] { return !first->is_alive(); }, 30)) << Json(statuses_).dump();
    for (const SemaphoreHandle& semaphore : taken) semaphore->release();
    EXPECT_EQ(leftovers(), std::vector<std::string>());

    bool acknowledged = false;
    for (const Json& entry : sim_->journal("server"))
        acknowledged |= entry["path"] == "/kelvo/gpsduploadcomplete" && entry["status"] == 200;
    const Json after = inspect()["memory"];
    if (c.erased) {
        EXPECT_TRUE(acknowledged);
        EXPECT_EQ(after["records"], 0);
    } else {
        EXPECT_EQ(after["sha256"], before["sha256"]);  // untouched
    }

    // The next plug-in serves the sensor and ends with every record uploaded once it is clear.
    statuses_.clear();
    sim_->control_post(sensorpath + "/plug");
    ASSERT_TRUE(run_until([&] { return shown("Charging"); }, 120)) << Json(statuses_).dump();
    EXPECT_NE(worker(), first);
    EXPECT_EQ(inspect()["memory"]["records"], 0);
    int copies = 0;
    for (const Json& object : uploads()) {
        const Json gpss = object_json(object["key"])["gpss"];
        copies += gpss.size() == memory_.size() &&
                  gpss.back() == memory_.back().get<std::string>() + "\n";
    }
    // Whatever reached S3 before the sensor left is not uploaded a second time.
    EXPECT_EQ(copies, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Road, UnplugInEveryState,
    ::testing::Values(UnplugCase{"connect wait", false, nullptr, "Connect Wait", false},
                      UnplugCase{"identification", false, unplug_after("ver"), nullptr, false},
                      UnplugCase{"status", false, unplug_after("s"), nullptr, false},
                      UnplugCase{"download", false, unplug_at("chunk", 2), nullptr, false},
                      UnplugCase{"upload", false, nullptr, "Uploading", false},
                      UnplugCase{"upload answer lost", false, nullptr, "Unable to reach ", false,
                                 true},
                      UnplugCase{"completion", false, nullptr, "Finalizing", false},
                      UnplugCase{"firmware pages", true, unplug_at("page", 3), nullptr, false},
                      UnplugCase{"after go", false, unplug_after("go"), nullptr, true},
                      UnplugCase{"settings", false, unplug_after("wificlearaps"), nullptr, true}),
    [](const ::testing::TestParamInfo<UnplugCase>& info) {
        std::string name = info.param.where;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

}  // namespace
}  // namespace kelvo::kelvo2
