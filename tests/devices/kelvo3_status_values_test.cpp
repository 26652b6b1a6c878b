/*
 * Checks how the sensor's status lines become a JSON record and how that record is then read.
 * read_status_lines fills dev for a given list of keys, using the kind of value each line holds;
 * in_pairing_mode, used_bytes and has_hr_strap answer questions from such a record and must cope
 * with null or oddly typed entries.
 */
#include "devices/kelvo3/status_values.h"

#include <gtest/gtest.h>

namespace kelvo::kelvo3 {
namespace {

TEST(Kelvo3StatusValues, ReadsEveryKeyWithItsValueKindAndCopiesTheAddress) {
    const std::vector<std::string> lines = {"ver: 3.7.2\r\n",
                                            "addr: 681685699\r\n",
                                            "apps: imu gps pair\r\n",
                                            "used: 320000\r\n",
                                            "serial: 3000417\r\n",
                                            "ETC_HR: {\"id\": \"c4\"}\r\n",
                                            "batstat: chrging\r\n",
                                            "mode: 12abc\r\n",
                                            "fwid: -3\r\n",
                                            "used: 4096\r\n",
                                            "====\r\n"};
    Json dev = Json::object();
    read_status_lines(lines, kelvo3_status_keys(), dev);
    // Keys without a line are present too, holding null, so a reader can look them up without
    // testing for them first.
    for (const auto& key : kelvo3_status_keys()) EXPECT_TRUE(dev.contains(key)) << key;
    EXPECT_EQ(dev["ver"], "3.7.2");
    EXPECT_EQ(dev["addr"], 681685699);
    // No line reports mac32 here; its number is copied from addr.
    EXPECT_EQ(dev["mac32"], 681685699);
    EXPECT_EQ(dev["used"], 4096) << "a later line overwrites";
    EXPECT_EQ(dev["etc.hr"], (Json{{"id", "c4"}})) << "case ignored, the dot matches any character";
    EXPECT_EQ(dev["mode"], "12abc") << "digits followed by letters stay text";
    EXPECT_EQ(dev["fwid"], -3);
    EXPECT_TRUE(dev["domga"].is_null()) << "not reported: none";
    EXPECT_TRUE(dev["free"].is_null());
    // True because "pair" stands as a word of its own in apps; "pairing imu" in the last test does
    // not count.
    EXPECT_TRUE(in_pairing_mode(dev));
    EXPECT_EQ(used_bytes(dev), 4096);
}

TEST(Kelvo3StatusValues, AKeyMatchesOnlyWithItsColon) {
    std::string value;
    // The key "mac" begins this line, but "32" comes before the colon, so it is no match.
    EXPECT_FALSE(status_line_value("mac32: 5", "mac", value));
    // Only the first colon ends the key; the one inside 24:6f stays in the value, and outer spaces
    // go.
    EXPECT_TRUE(status_line_value("MAC:  24:6f ", "mac", value));
    EXPECT_EQ(value, "24:6f");
    EXPECT_FALSE(status_line_value("{bad", "etc.hr", value));
    // Text that opens like JSON but does not parse is kept as it is instead of throwing.
    EXPECT_EQ(parse_status_value("{not json"), "{not json");
}

TEST(Kelvo3StatusValues, StrapAndByteCountReadings) {
    struct Case {
        Json hr;
        bool strap;
    } cases[] = {{nullptr, false},           {0, false},  {"", false}, {Json::object(), false},
                 {Json{{"id", "c4"}}, true}, {"c4", true}};
    // Null, 0, empty text and an empty object all mean no strap; an id, as an object or as plain
    // text, means there is one.
    for (const auto& c : cases)
        EXPECT_EQ(has_hr_strap(Json{{"etc.hr", c.hr}}), c.strap) << c.hr.dump();
    EXPECT_EQ(used_bytes(Json{{"used", nullptr}}), std::nullopt);
    EXPECT_EQ(used_bytes(Json{{"used", "12k"}}), std::nullopt);
    EXPECT_EQ(used_bytes(Json{{"used", -1}}), std::nullopt);
    // Zero is a real count and must stay distinct from nullopt, which stands for an unknown one.
    EXPECT_EQ(used_bytes(Json{{"used", 0}}), 0);
    EXPECT_FALSE(in_pairing_mode(Json{{"apps", "pairing imu"}}));
    EXPECT_FALSE(in_pairing_mode(Json{{"apps", 5}}));
}

}  // namespace
}  // namespace kelvo::kelvo3
