#include "formats/json_forms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace kelvo {
namespace {

TEST(JsonFormsTest, SavedFileFormSortsAndIndents) {
    const Json records = Json::parse(R"([{"stamp": 1520258527.05, "lat": -33.7, "fixtype": "3dfix",
                                          "gte8": 0.0, "numsv": 9, "name": "Zoë"}, {}])");
    EXPECT_EQ(savedfile_json_text(records),
              "[\n"
              "    {\n"
              "        \"fixtype\":\"3dfix\",\n"
              "        \"gte8\":0.0,\n"
              "        \"lat\":-33.7,\n"
              "        \"name\":\"Zo\\u00eb\",\n"
              "        \"numsv\":9,\n"
              "        \"stamp\":1520258527.05\n"
              "    },\n"
              "    {}\n"
              "]");
    EXPECT_EQ(savedfile_json_text(Json::array()), "[]");
}

TEST(JsonFormsTest, PayloadFormKeepsOrderOnOneLine) {
    Json value = Json::object();
    value["z"] = Json::array({1, 2.5});
    value["a"] = "é\n";
    value["m"] = Json::object({{"k", nullptr}});
    EXPECT_EQ(payload_json_text(value), R"({"z": [1, 2.5], "a": "\u00e9\n", "m": {"k": null}})");
}

TEST(JsonFormsTest, NumbersAreExact) {
    // Shortest text that reads back to the same double, in Python's repr layout: plain digits
    // up to 1e16, exponent form from there and below 1e-4; integral reals keep ".0".
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {1e15, "1000000000000000.0"},
        {1.5e15, "1500000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},
        {1e-4, "0.0001"},
        {1e-5, "1e-05"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1704153600.0, "1704153600.0"},
        {-0.0, "-0.0"},
        {nan, "NaN"},
        {inf, "Infinity"},
        {-inf, "-Infinity"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(payload_json_text(Json::array({c.value})), std::string("[") + c.text + "]")
            << c.text;
    }
}

TEST(JsonFormsTest, UploadPayloadHasTheKeyOrderAndHandsTheBufferBack) {
    std::vector<Json> gpss{"aWIQ\n", "aWJJ\n"};
    Json meta = Json::object();
    meta["serial"] = "3001";
    meta["write"] = 76;
    const std::string text = upload_payload_text(gpss, meta, "kelvo2", 1704067200.5, 42);
    EXPECT_EQ(text, R"({"gpss": ["aWIQ\n", "aWJJ\n"], "meta": {"serial": "3001", "write": 76}, )"
                    R"("fixsource": "kelvo2", "syncstamp": 1704067200.5, "user": 42})");
    EXPECT_EQ(gpss, (std::vector<Json>{"aWIQ\n", "aWJJ\n"}));
}

TEST(JsonFormsTest, UploadPayloadHandsTheBufferBackWhenWritingFails) {
    std::vector<Json> gpss{"aWIQ\n", Json::binary({1, 2})};
    EXPECT_THROW(upload_payload_text(gpss, Json::object(), "kelvo2", 0, 42), std::exception);
    EXPECT_EQ(gpss.size(), 2u);
    EXPECT_EQ(gpss[0], "aWIQ\n");
}

// Raw frames written piece by piece give the very text of their Base64 elements, records of
// every length (Base64 padding) and none at all included.
TEST(JsonFormsTest, UploadPayloadOfRawFramesIsTheSameText) {
    Json meta = Json::object();
    meta["serial"] = "3001";
    meta["status"] = "read:0\r\nwrite:76\u00e9";
    for (const std::size_t count : {0, 1, 3, 5000}) {
        RecordFrames frames;
        for (std::size_t n = 0; n < count; ++n)
            frames.push(std::string(6 + n % 40, static_cast<char>(n * 7)));
        std::vector<Json> elements = frames.elements();
        const std::string expected =
            upload_payload_text(elements, meta, "kelvo2", 1704067200.5, 42);
        std::string written;
        std::size_t pieces = 0;
        write_upload_payload(frames, meta, "kelvo2", 1704067200.5, 42, [&](std::string_view p) {
            written += p;
            ++pieces;
        });
        EXPECT_EQ(written, expected) << count;
        if (count == 5000) {
            EXPECT_GT(pieces, 1u);  // never the whole text at once
        }
    }
}

// Frames are kept in segments: each frame reads back as pushed, across segment boundaries
// too; consuming the buffer into the payload writes the same text, and afterwards the
// buffer still counts its frames and bytes but holds none of them.
TEST(JsonFormsTest, ConsumingTheRecordBufferWritesTheSamePayloadAndEmptiesIt) {
    const auto frame = [](std::size_t n) {
        return std::string(6 + n % 40, static_cast<char>(n * 7));
    };
    const std::size_t count = 9000;  // several segments
    RecordFrames frames;
    std::string joined;
    for (std::size_t n = 0; n < count; ++n) {
        frames.push(frame(n));
        joined += frame(n);
    }
    ASSERT_GT(frames.bytes(), 2 * RecordFrames::segment_bytes);
    for (std::size_t n = 0; n < count; ++n) ASSERT_EQ(frames[n], frame(n)) << n;
    std::string pieces;
    for (std::string_view piece : frames.pieces()) pieces += piece;
    EXPECT_EQ(pieces, joined);

    const Json meta = {{"serial", "3001"}};
    std::string expected;
    write_upload_payload(frames, meta, "kelvo2", 1704067200.5, 42,
                         [&](std::string_view p) { expected += p; });
    std::string consumed;
    consume_into_upload_payload(frames, meta, "kelvo2", 1704067200.5, 42,
                                [&](std::string_view p) { consumed += p; });
    EXPECT_EQ(consumed, expected);
    EXPECT_TRUE(frames.consumed());
    EXPECT_EQ(frames.N(), count);
    EXPECT_EQ(frames.bytes(), joined.size());
    EXPECT_THROW(frames[0], std::logic_error);
    EXPECT_THROW(frames.push("more"), std::logic_error);
    frames.clear();
    EXPECT_FALSE(frames.consumed());
    EXPECT_EQ(frames.N(), 0u);
}

}  // namespace
}  // namespace kelvo
