#include "record_encoder.h"

#include <gtest/gtest.h>

#include "formats/frame_checks.h"
#include "recording.h"

using namespace kelvo::sim;

namespace {

long be(const std::string& f, size_t offset, size_t width, bool is_signed) {
    unsigned long v = 0;
    for (size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(f[offset + i]);
    if (is_signed && (v >> (width * 8 - 1))) return static_cast<long>(v) - (1L << (width * 8));
    return static_cast<long>(v);
}

}  // namespace

TEST(RecordEncoder, EveryKindHasItsSizeHeaderAndCheckByte) {
    Fix fix;
    fix.utc = 1520258527.05;
    for (int id : kRecordIds) {
        std::string f = encode_record(id, fix);
        ASSERT_EQ(static_cast<int>(f.size()), record_frame_size(id)) << id;
        EXPECT_EQ(f.substr(0, 2), "ib");
        EXPECT_EQ(static_cast<unsigned char>(f[2]), id);
        EXPECT_EQ(be(f, 3, 2, false), static_cast<long>(f.size()) - 6);
        unsigned char x = 0;
        for (unsigned char c : f) x ^= c;
        EXPECT_EQ(x, 0) << "check byte of record " << id;
    }
    EXPECT_THROW(encode_record(67, fix), std::invalid_argument);
    EXPECT_EQ(record_frame_size(70), 0);
}

TEST(RecordEncoder, PositionRecordFieldsAreBigEndianAndScaled) {
    Fix fix;
    fix.utc = 1520258527.05;  // 2018-03-05 14:02:07.05 UTC
    fix.lat = -33.7;
    fix.lon = 151.2;
    fix.speed = 4.25;
    fix.pdop = 1.5;
    std::string f = encode_record(16, fix);
    const int date[] = {18, 3, 5, 14, 2, 7, 5};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(static_cast<unsigned char>(f[5 + i]), date[i]);
    EXPECT_EQ(be(f, 15, 4, true), 1512000000);
    EXPECT_EQ(be(f, 19, 4, true), -337000000);
    EXPECT_EQ(be(f, 27, 4, true), 4250);
    EXPECT_EQ(be(f, 39, 2, false), 150);
}

TEST(RecordEncoder, DecisecondsCountFromTheStartOfTheYear) {
    EXPECT_EQ(deciseconds_of_year(parse_iso_utc("2024-01-02T00:00:00Z")), 864000u);
    Fix fix;
    fix.utc = parse_iso_utc("2024-01-02T00:00:00Z");
    EXPECT_EQ(be(encode_record(73, fix), 5, 4, false), 864000);
}

TEST(Recording, SentencesCarryTheirXorChecksum) {
    EXPECT_EQ(make_sentence("abc"), "$abc*60");
    EXPECT_EQ(end_sentence().substr(0, 9), "$T00,EOF*");
    RecordingPlan definition;
    definition.sessions.push_back(Session{parse_iso_utc("2024-05-04T08:00:00Z"), 5, {}});
    auto sentences = generate_sentences(definition);
    ASSERT_EQ(sentences.size(), 5u);
    EXPECT_EQ(sentences[0].rfind("$T01,FIX1,0,08:00:00:200 05/04/24,", 0), 0u) << sentences[0];
}

TEST(RecordEncoder, FramesPassTheApplicationsFrameChecks) {
    Fix fix;
    fix.utc = 1520258527.05;
    for (int id : kRecordIds) {
        std::string frame = encode_record(id, fix);
        EXPECT_NO_THROW(kelvo::cmdstructcheck_decoder(frame)) << id;
        EXPECT_EQ(kelvo::cmdid_decoder(frame), id);
        frame.back() = static_cast<char>(frame.back() ^ 1);
        EXPECT_THROW(kelvo::cmdstructcheck_decoder(frame), kelvo::FrameError) << id;
    }
}
