// The sensor fault table: which requests stand, which are aimed, and which are refused.
#include <gtest/gtest.h>

#include "fault_kinds.h"
#include "sensor.h"

namespace kelvo::sim {
namespace {

struct Case {
    const char* request;
    const char* outcome;  // "standing", "aimed" or the start of the refusal
};

// A row can end in three ways: is_aimed_request sends the request to read_aimed_fault, or to
// Faults::apply, or one of these calls throws. The outcome column names the route or gives the
// start of the refusal, so a request that takes the wrong route fails whichever way it ends.
TEST(FaultKinds, RequestsAreReadAsTheTableSays) {
    const Case cases[] = {
        {R"({"kind": "wrong_crc", "count": 2})", "standing"},
        {R"({"kind": "silence"})", "standing"},
        {R"({"kind": "silence", "after": "go"})", "aimed"},
        {R"({"kind": "unplug", "after": "go", "replug_after": 2})", "aimed"},
        {R"({"kind": "unplug"})", "an aimed fault needs one of at, after, before"},
        {R"({"kind": "unplug", "at": "dump", "after": "go"})", "an aimed fault needs one of"},
        {R"({"kind": "stray_line", "before": "clear"})", "aimed"},
        {R"({"kind": "stray_line", "after": "clear"})", "stray_line is aimed at before, not after"},
        {R"({"kind": "bad_length", "at": "ota", "length": 5})", "bad_length is aimed at dump"},
        {R"({"kind": "wrong_crc", "after": "go"})", "wrong_crc is aimed at dump, ota"},
        {R"({"kind": "slow", "at": "dump"})", "fault slow cannot be aimed"},
        {R"({"kind": "unplug", "at": "disk"})", "unplug is aimed at dump"},
        {R"({"kind": "eeprom_write", "address": 5})", "aimed"},
        {R"({"kind": "eeprom_write", "address": 500})", "address out of range"},
        {R"({"kind": "nothing"})", "unknown fault kind nothing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        // Parsed outside the try, so a row that is not valid JSON cannot pass for a refusal by the
        // fault table.
        const Json request = Json::parse(c.request);
        try {
            if (is_aimed_request(request)) {
                (void)read_aimed_fault(request);
                EXPECT_STREQ(c.outcome, "aimed");
            } else {
                Faults faults;
                faults.apply(request);
                EXPECT_STREQ(c.outcome, "standing");
            }
        } catch (const std::invalid_argument& e) {
            // rfind with position 0 can match at the start only, which makes this a prefix test. A
            // row expected to stand fails here when it is refused, because the message would have
            // to begin with "standing".
            EXPECT_EQ(std::string(e.what()).rfind(c.outcome, 0), 0u) << e.what();
        }
    }
}

TEST(FaultKinds, AnAimedRequestKeepsWhatItsKindReads) {
    // The request names no text, so the line comes from the kind's default.
    AimedFault stray = read_aimed_fault(Json::parse(R"({"kind": "stray_line", "before": "clear"})"));
    EXPECT_EQ(stray.text, "BLE | adv");
    AimedFault unplug = read_aimed_fault(
        Json::parse(R"({"kind": "unplug", "at": "chunk", "index": 3, "replug_after": 2.5})"));
    EXPECT_EQ(unplug.at, "chunk");
    EXPECT_EQ(unplug.index, 3);
    EXPECT_DOUBLE_EQ(unplug.replug_after, 2.5);
    AimedFault eeprom = read_aimed_fault(Json::parse(R"({"kind": "eeprom_write", "count": 2})"));
    // This kind supplies at by itself, and without an index in the request the field stays at -1.
    EXPECT_EQ(eeprom.at, "eeprom");
    EXPECT_EQ(eeprom.index, -1);
    EXPECT_EQ(eeprom.count, 2);
    Faults standing;
    // A standing fault lands in fields of Faults itself; after_bytes is kept there as drop_after.
    standing.apply(Json::parse(R"({"kind": "drop_link", "after_bytes": 100, "replug_after": 1})"));
    EXPECT_EQ(standing.drop_after, 100);
    EXPECT_DOUBLE_EQ(standing.replug_after, 1.0);
}

}  // namespace
}  // namespace kelvo::sim
