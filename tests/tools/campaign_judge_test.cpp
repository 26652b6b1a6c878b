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

// The object as the bucket holds it at the end (its stored size: the bytes' own).
StoredObject stored(const std::string& key, const std::string& bytes) {
    return {key, bytes, bytes.size(), "\"etag-of-" + key + "\""};
}

// A completion call answered 200 while the object was there as it is at the end.
Json completion(const std::string& key, double time, std::size_t size = 16) {
    return Json{{"path", "/kelvo3/uploadcomplete"},
                {"status", 200},
                {"time", time},
                {"body", {{"s3filename", key}}},
                {"object_found", true},
                {"object", {{"size", size}, {"etag", "\"etag-of-" + key + "\""}}}};
}

Evidence one_sensor_uploaded(int copies) {
    Evidence ev;
    ev.sensors.push_back(erased_sensor("kelvo3", "memory of kelvo3"));
    ev.server_journal = Json::array();
    for (int i = 0; i < copies; ++i) {
        const std::string key = "t3.43.copy" + std::to_string(i);
        ev.objects.push_back(stored(key, "memory of kelvo3"));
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
    abandoned.objects.push_back(stored("t3.43.abandoned", "memory of kelvo3"));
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

// Each erase stands on an acknowledgement of its own: one object acknowledged once cannot
// clear two sensors that happen to hold the same memory.
TEST(CampaignJudge, SensorsWithTheSameMemoryDoNotShareAnAcknowledgement) {
    Evidence ev = one_sensor_uploaded(1);
    ev.sensors.push_back(erased_sensor("kelvo3b", "memory of kelvo3"));
    ev.sensors.back().heard[0]["time"] = 11.0;
    std::vector<std::string> notes;
    EXPECT_EQ(judge(ev, notes),
              std::vector<std::string>{"kelvo3b: erased on the acknowledgement of a sensor with "
                                       "the same memory: none of its own before the erase"});
}

// The completion call must find the object as it is at the end: acknowledged before it was
// there, or while another object (another size, another ETag) was under its key, the erase
// stood on nothing.
TEST(CampaignJudge, TheAcknowledgedObjectWasThereWithItsFinalContent) {
    struct Case {
        const char* what;
        Json patch;  // on the completion entry
        std::string violation;
    };
    const std::vector<Case> cases{
        {"not there", {{"object_found", false}, {"object", nullptr}}, "the object was not there"},
        {"shorter", {{"object", {{"size", 7}}}}, "it held 7 bytes, not the final 16"},
        {"replaced since",
         {{"object", {{"etag", "\"other\""}}}},
         "its ETag was \"other\", not the final \"etag-of-t3.43.copy0\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Evidence ev = one_sensor_uploaded(1);
        ev.server_journal[0].merge_patch(c.patch);
        std::vector<std::string> notes;
        EXPECT_EQ(judge(ev, notes),
                  std::vector<std::string>{
                      "kelvo3: erased, but t3.43.copy0 was acknowledged, but " + c.violation});
    }
}

// Secrets are masked by name in the journal; the simulator marks entries that carried one.
TEST(CampaignJudge, AJournalEntryThatCarriedASecretIsAViolation) {
    Evidence ev = one_sensor_uploaded(1);
    ev.journal =
        Json::array({Json{{"service", "server"},
                          {"method", "POST"},
                          {"path", "/api/chunkgroups"},
                          {"body", {{"meta", {{"s3", {{"secretkey", "***"}}}}}}},
                          {"carried_secret", {"server/credentials/secretkey"}}},
                     Json{{"service", "server"}, {"method", "GET"}, {"path", "/applogin"}}});
    std::vector<std::string> notes;
    EXPECT_EQ(judge(ev, notes),
              std::vector<std::string>{
                  "server/credentials/secretkey sent to server in POST /api/chunkgroups"});
}

// The program's stores are CBOR or hex-encoded JSON: a secret in them is found decoded.
TEST(CampaignJudge, StoresAreSearchedDecoded) {
    const Json record = {
        {"wifiaps", Json::array({{{"ssid", "Club"}, {"password", "club-wifi-1"}}})}};
    const std::vector<std::uint8_t> cbor = Json::to_cbor(record);
    std::string hex;
    for (const char c : record.dump()) {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        hex += kDigits[static_cast<unsigned char>(c) >> 4];
        hex += kDigits[static_cast<unsigned char>(c) & 0x0F];
    }
    for (const std::string& bytes : {std::string(cbor.begin(), cbor.end()), hex}) {
        const auto text = decoded_store_text(bytes);
        ASSERT_TRUE(text.has_value());
        EXPECT_NE(text->find("club-wifi-1"), std::string::npos);
    }
    EXPECT_FALSE(decoded_store_text("not a store").has_value());

    Evidence ev = one_sensor_uploaded(1);
    ev.secrets = {{"sensors/kelvo1/server/wifiaps/0/password", "club-wifi-1"}};
    ev.files = {{"devicedic.pkl (decoded)", *decoded_store_text(hex)}};
    std::vector<std::string> notes;
    EXPECT_EQ(judge(ev, notes),
              std::vector<std::string>{"sensors/kelvo1/server/wifiaps/0/password in the clear in "
                                       "the program's file devicedic.pkl (decoded)"});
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

// The offline build: an erased sensor's records in a file of its own, as a power cut left it.
TEST(CampaignJudge, AnOfflineSaveStandsForTheErasedDataOnlyWhenItHoldsEveryRecord) {
    struct Case {
        std::string path;
        std::string text;
        bool passes;
    };
    for (const Case& c : {
             Case{"2026-01-01/2200417___2026-01-01_10-00-00.json", R"([{"a":1},{"a":2}])", true},
             Case{"2026-01-01/2200417___2026-01-01_10-00-00.json", R"([{"a":1}])", false},
             Case{"2026-01-01/2200417___2026-01-01_10-00-00.json", "", false},  // lost content
             Case{"2026-01-01/2200418___2026-01-01_10-00-00.json", R"([{"a":1},{"a":2}])", false},
         }) {
        Evidence ev;
        SensorEvidence s;
        s.id = "kelvo2";
        s.generation = "2";
        s.serial = "2200417";
        s.initial_memory = Json{{"records", {base64_encode("first"), base64_encode("second")}}};
        s.final_memory = Json{{"records", Json::array()}};
        s.heard = Json::array({Json{{"line", "go"}, {"time", 10.0}}});
        ev.sensors.push_back(s);
        ev.saved_files.emplace_back(c.path, c.text);
        std::vector<std::string> notes;
        const auto violations = judge(ev, notes);
        if (c.passes) {
            EXPECT_TRUE(violations.empty()) << c.path << ": " << violations.front();
        } else {
            ASSERT_EQ(violations.size(), 1u) << c.path << " " << c.text;
            EXPECT_NE(
                violations[0].find("erased, but no object holds its 2 items, nor a saved file"),
                std::string::npos)
                << violations[0];
        }
    }
}

}  // namespace
}  // namespace kelvo::campaign
