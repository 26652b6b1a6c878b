// The simulator writes records and sentences with an encoder of its own; the application
// reads them with its decoders. Each checks the other.
#include <gtest/gtest.h>

#include "core/disk_fifo.h"
#include "formats/chunk_reply.h"
#include "formats/record_decoders.h"
#include "formats/sentence_reader.h"
#include "record_encoder.h"
#include "recording.h"
#include "generations.h"

using namespace kelvo::sim;

// Writes the same fix as each record kind and decodes it again. Kinds carry different fields, so
// values are compared only where the key is present; the expectations on lat and gte3 also pin
// which ids must have them, so a decoder that drops one of these fails.
TEST(EncoderCrossCheck, EveryRecordKindDecodesToTheFixItWasWrittenFrom) {
    Fix fix;
    fix.utc = parse_iso_utc("2024-05-04T08:15:30Z") + 0.25;
    fix.lat = -33.8688;
    fix.lon = 151.2093;
    fix.speed = 4.321;
    fix.hacc = 2.5;
    fix.pdop = 1.37;
    fix.numsv = 11;
    fix.odo = 4321;
    fix.acc_lr_mg = -120;
    fix.acc_fb_mg = 340;
    fix.acc_ud_mg = 1010;
    fix.rtc = 123456;
    fix.bins[3] = 1500;
    fix.bins[4] = 2250;
    // A fixed clock, less than 16 hours after the fix, keeps the result independent of the day the
    // test runs.
    const auto clock = kelvo::DecodeClock::fixed(parse_iso_utc("2024-05-05T00:00:00Z"));
    for (int id : kRecordIds) {
        std::string frame = encode_record(id, fix);
        auto decoder = kelvo::get_decoder(id);
        ASSERT_NE(decoder, nullptr) << id;
        kelvo::Json r = decoder(frame, {}, clock);
        EXPECT_EQ(r["cmdid"], id);
        EXPECT_EQ(r.contains("lat"), id != 32 && id != 71 && id != 73) << id;
        EXPECT_EQ(r.contains("gte3"), id >= 64 && id != 69 && id != 73) << id;
        if (r.contains("lat")) {
            EXPECT_NEAR(r["lat"].get<double>(), fix.lat, 1e-7) << id;
        }
        if (r.contains("lon")) {
            EXPECT_NEAR(r["lon"].get<double>(), fix.lon, 1e-7) << id;
        }
        if (r.contains("speed")) {
            EXPECT_NEAR(r["speed"].get<double>(), fix.speed, 1e-3) << id;
        }
        if (r.contains("numsv")) {
            EXPECT_EQ(r["numsv"], fix.numsv) << id;
        }
        if (r.contains("odo")) {
            EXPECT_EQ(r["odo"], fix.odo) << id;
        }
        // The fix holds thousandths and the decoder returns whole units: -120 becomes -0.12.
        if (r.contains("imu_acc_lr")) {
            EXPECT_NEAR(r["imu_acc_lr"].get<double>(), -0.12, 1e-9) << id;
        }
        if (r.contains("rtcstamp")) {
            // The counter is in hundredths: 123456 becomes 1234.56.
            EXPECT_NEAR(r["rtcstamp"].get<double>(), 1234.56, 1e-9) << id;
        }
        if (r.contains("gte3")) {
            // Equals the two bins set above: 1500 + 2250 = 3750, divided by 1000.
            EXPECT_NEAR(r["gte3"].get<double>(), 3.75, 1e-9) << id;
        }
        // The fix ends in .25 s. A record in tenths can only say .2 or .3, which is 0.05 off,
        // hence 0.051; one in hundredths is at most half a step, 0.005, off when rounded. Kind 32
        // must have no stamp at all.
        if (id != 32) {
            // Date blocks keep hundredths; decisecond records tenths.
            EXPECT_NEAR(r["stamp"].get<double>(), fix.utc, id >= 69 ? 0.051 : 0.0051) << id;
        } else {
            EXPECT_FALSE(r.contains("stamp"));
        }
    }
}

TEST(EncoderCrossCheck, SentencesAreReadAndTheEndSentenceEndsTheDownload) {
    RecordingPlan definition;
    definition.sessions.push_back(Session{parse_iso_utc("2024-05-04T08:00:00Z"), 3, {}});
    kelvo::DiskFIFO fifo;
    kelvo::Json dates = kelvo::Json::array();
    // The added carriage return checks that the reader accepts a line that still ends in one. The
    // same fifo and dates go into every call, so they collect the whole download, and the shared
    // day must be listed only once.
    for (const auto& s : generate_sentences(definition))
        EXPECT_EQ(kelvo::read_sentence_line(s + "\r", fifo, dates, {}), kelvo::SentenceLine::stored)
            << s;
    EXPECT_EQ(kelvo::read_sentence_line(end_sentence(), fifo, dates, {}),
              kelvo::SentenceLine::end_of_data);
    EXPECT_EQ(dates, kelvo::Json::array({"2024/05/04"}));
    EXPECT_EQ(fifo.array().size(), 4u);
}

namespace {

// Joins everything the sensor sends, however many calls it takes, and ignores the second argument.
// The test empties bytes before each request, so the framer sees one reply at a time.
struct Capture : SensorOutput {
    std::string bytes;
    void send(const std::string& out, double) override { bytes += out; }
};

}  // namespace

// The sessions are placed relative to this fixed time: two days ago is 2024/05/04 and one day ago
// 2024/05/05, the dates expected at the end. The first starts at 23:00 and lasts 600 seconds, so
// it does not run into the next day.
TEST(EncoderCrossCheck, TheApplicationsFramerTakesEveryRecordOfASecondGenerationDownload) {
    const double now = parse_iso_utc("2024-05-06T12:00:00Z");
    kelvo::Json definition = {
        {"id", "k2"},
        {"generation", 2},
        {"ftdi", "zqk2AAAAA"},
        {"memory",
         {{"generate",
           {{"sessions", kelvo::Json::array({{{"start", {{"days_ago", 2}, {"at_hour", 23}}},
                                              {"seconds", 600},
                                              {"kinds", {{"16", 1}, {"32", 1}, {"73", 0.5}}}},
                                             {{"start", {{"days_ago", 1}, {"at_hour", 7}}},
                                              {"seconds", 300},
                                              {"kinds", {{"20", 1}, {"66", 0.2}}}}})}}}}}};
    auto sensor = make_sensor(definition, now);
    Capture out;
    SensorContext context;
    sensor->attach(&out, &context);
    sensor->power_up(now);
    size_t records = sensor->memory()["records"].size();
    // Enough records to need more than ten requests, so the loop below is tested across many
    // chunks.
    ASSERT_GT(records, 1000u);

    kelvo::DiskFIFO fifo;
    kelvo::Json dates = kelvo::Json::array();
    int chunks = 0;
    // Asks for a chunk until the framer returns false. The break skips the increment, so that last
    // reply is not counted.
    for (;; ++chunks) {
        out.bytes.clear();
        sensor->input("\ndb100\n", now);
        if (!kelvo::process_sentence(out.bytes, fifo, dates)) break;
    }
    EXPECT_EQ(fifo.array().size(), records);
    // Division rounded up: 1800 records need 18 chunks, 1801 need 19.
    EXPECT_EQ(chunks, static_cast<int>((records + 99) / 100));
    EXPECT_EQ(dates, kelvo::Json::array({"2024/05/04", "2024/05/05"}));
}
