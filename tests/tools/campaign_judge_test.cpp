// The campaign's judge on hand-made evidence: third-generation sensors (the object holds the
// raw bytes), so every case is a few lines.
#include "judge.h"

#include <gtest/gtest.h>

#include "core/base64.h"

namespace kelvo::campaign {
namespace {

SensorEvidence erased_sensor(const std::string& id, const std::string& bytes) {
    SensorEvidence s;
    s.id = id;
    s.generation = "3";
    s.initial_memory = Json{{"base64", base64_encode(bytes)}};
    s.final_memory = Json{{"base64", ""}};
    s.heard = Json::array({Json{{"line", "clear"}, {"time", 10.0}}});
    return s;
}

Json completion(const std::string& key, double time) {
    return Json{{"path", "/kelvo3/uploadcomplete"},
                {"status", 200},
                {"time", time},
                {"body", {{"s3filename", key}}}};
}

Evidence one_sensor_uploaded(int copies) {
    Evidence ev;
    ev.sensors.push_back(erased_sensor("kelvo3", "memory of kelvo3"));
    ev.server_journal = Json::array();
    for (int i = 0; i < copies; ++i) {
        const std::string key = "t3.43.copy" + std::to_string(i);
        ev.objects.push_back({key, "memory of kelvo3"});
        ev.server_journal.push_back(completion(key, 5.0 + i));
    }
    return ev;
}

bool mentions(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& line : lines)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

TEST(CampaignJudge, SecondAcknowledgedCopyIsAViolationUnlessCopiesAreAllowed) {
    std::vector<std::string> notes;
    EXPECT_TRUE(judge(one_sensor_uploaded(1), notes, {.exactly_once = true}).empty());
    EXPECT_FALSE(mentions(notes, "times"));

    notes.clear();
    EXPECT_TRUE(judge(one_sensor_uploaded(2), notes, {.exactly_once = false}).empty());
    EXPECT_TRUE(
        mentions(notes, "kelvo3: uploaded 2 times, 2 acknowledged (t3.43.copy0, t3.43.copy1)"));

    notes.clear();
    const auto violations = judge(one_sensor_uploaded(3), notes);
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_EQ(violations[0],
              "kelvo3: uploaded 3 times, 3 acknowledged (t3.43.copy0, t3.43.copy1, t3.43.copy2)");

    // An upload abandoned before its completion call left a copy the server never heard of:
    // still a second copy in the bucket.
    Evidence abandoned = one_sensor_uploaded(1);
    abandoned.objects.push_back({"t3.43.abandoned", "memory of kelvo3"});
    notes.clear();
    EXPECT_EQ(judge(abandoned, notes, {.exactly_once = true}),
              std::vector<std::string>{
                  "kelvo3: uploaded 2 times, 1 acknowledged (t3.43.copy0, t3.43.abandoned)"});
    EXPECT_TRUE(judge(abandoned, notes, {.exactly_once = false}).empty());
    EXPECT_TRUE(mentions(notes, "kelvo3: uploaded 2 times, 1 acknowledged"));
}

TEST(CampaignJudge, SensorsWithTheSameMemoryShareItsObjects) {
    Evidence ev = one_sensor_uploaded(2);
    ev.sensors.push_back(erased_sensor("kelvo3b", "memory of kelvo3"));
    std::vector<std::string> notes;
    EXPECT_TRUE(judge(ev, notes, {.exactly_once = true}).empty());
}

TEST(CampaignJudge, PermitsReportedAtExitMustBeZero) {
    struct Case {
        std::vector<std::string> lines;
        bool ended_on_sigterm;
        std::string violation;  // empty: none
    };
    for (const Case& c : {
             Case{{"INFO | main:Permits in use at exit: 0"}, true, ""},
             Case{{"ROW- /dev/x"}, true, "the program did not report its permits at exit"},
             Case{{"WARNING | main:Permits in use at exit: 1 (KelvoSyncerUploadSemaphore 1)"},
                  true,
                  "leaked permits at exit: 1 (KelvoSyncerUploadSemaphore 1)"},
             Case{{}, false, ""},  // killed: nothing to report, its end is judged elsewhere
         }) {
        Evidence ev = one_sensor_uploaded(1);
        ev.exit_lines = c.lines;
        ev.ended_on_sigterm = c.ended_on_sigterm;
        std::vector<std::string> notes;
        const auto violations = judge(ev, notes);
        if (c.violation.empty()) {
            EXPECT_TRUE(violations.empty()) << violations.front();
        } else {
            ASSERT_EQ(violations.size(), 1u);
            EXPECT_EQ(violations[0], c.violation);
        }
    }
}

}  // namespace
}  // namespace kelvo::campaign
