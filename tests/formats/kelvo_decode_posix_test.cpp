// Runs the kelvo-decode program on dump files written by the test.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../support/temp_folder.h"
#include "core/base64.h"
#include "core/json.h"
#include "formats/record_builder.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using testing::RecordBuilder;

// What one run of the program left behind. The status stays -1 if the program did not exit
// normally, which keeps a crash apart from the exit codes 0, 1 and 2 that the tests expect.
struct ToolRun {
    int status = -1;
    std::string out, err;
};

// Gives each test its own folder for input files and captured output. A test calls write() to make
// a dump file, hands the returned path to decode(), and checks the exit status and both output
// texts.
class KelvoDecodeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testing::make_temp_folder("kelvo-decode-test-");
        // A fatal failure here keeps the test body from running. With an empty dir_, write() would
        // put its files into the working directory.
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& content) {
        const fs::path path = dir_ / name;
        // The temporary stream is closed at the end of this statement, so the content is on disk
        // before the program opens the file. Binary mode keeps NUL bytes and line ends as given.
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }

    // The arguments go to the shell unquoted, so a string may hold several options, but paths must
    // be free of spaces and shell characters. Each run overwrites the two capture files, which is
    // why their content is copied into the result.
    ToolRun decode(const std::string& args) {
        const std::string out = (dir_ / "stdout").string(), err = (dir_ / "stderr").string();
        const std::string command =
            std::string(KELVO_DECODE_PATH) + " " + args + " >" + out + " 2>" + err;
        const int raw = std::system(command.c_str());
        ToolRun run;
        // std::system returns a wait status, not the exit code, so the code has to be extracted
        // first.
        run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        run.out = slurp(out);
        run.err = slurp(err);
        return run;
    }

    // Yields an empty string for an empty file and also for one that cannot be opened.
    static std::string slurp(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path dir_;
};

// Records of one short session: a position fix of 5 March 2018, a motion record and a
// decisecond record without time.
const std::string kPosition = RecordBuilder()
                                  .date(18, 3, 5, 14, 2, 7, 5)
                                  .u8(3)
                                  .u8(0xC3)
                                  .u8(9)
                                  .s32(1513000000)
                                  .s32(-337000000)
                                  .u32(2500)
                                  .s32(1500)
                                  .s32(18000000)
                                  .u32(700)
                                  .u16(123)
                                  .u16(4321)
                                  .frame(16);
// The -250 is in thousandths and has to come back as imu_acc_lr -0.25.
const std::string kImu = RecordBuilder().u8(1).s16(-250).s16(1000).s16(0).u32(12345).frame(32);
// The leading zero is the time field; expect_the_three_records() wants a null stamp for it.
const std::string kCompact = RecordBuilder().u32(0).s32(2500).u16(12).frame(73);

// Works on a copy and needs a frame longer than 20 bytes, so of the records above only kPosition
// is suitable. Byte 20 is the second byte of the latitude: 5 header bytes, 7 of date, 3 single
// bytes and 4 of longitude come before the field. Sync characters, id and length stay intact, so
// the check byte alone reveals the damage.
std::string corrupt(std::string frame) {
    frame[20] = static_cast<char>(frame[20] ^ 0x40);
    return frame;
}

// Two download replies as the sensor sends them: echo, text lines, records, "-ok-"; the
// second holds a corrupt copy of the position record.
std::string raw_replies() {
    // The text lines end once in "\r\n" and once in "\n", so both endings are covered. The string
    // closes with a reply that has no records, which must add neither output nor an error.
    return "\n<db100\r\nis bat: 4.10V\r\n" + kPosition + kImu + "-ok-\r\n" + "\n<db100\r\n" +
           corrupt(kPosition) + "is fw 2.3\n" + kCompact + "-ok-\r\n" + "\n<db100\r\n-ok-\r\n";
}

void expect_the_three_records(const std::string& out) {
    const Json records = Json::parse(out);
    // Stops before the indexing below if a record is absent. It leaves only this helper; the
    // calling test goes on with its own checks.
    ASSERT_EQ(records.size(), 3u) << out;
    EXPECT_EQ(records[0]["cmdid"], 16);
    // 14:02:07 on 5 March 2018 UTC is 1520258527, and the 5 hundredths add 0.05.
    EXPECT_EQ(records[0]["stamp"], 1520258527.05);
    // Angles are stored in units of 1e-7 degree: -337000000 becomes -33.7.
    EXPECT_EQ(records[0]["lat"], -33.7);
    EXPECT_FALSE(records[0].contains("lrc"));
    EXPECT_FALSE(records[0].contains("flags"));
    EXPECT_EQ(records[1]["cmdid"], 32);
    EXPECT_EQ(records[1]["imu_acc_lr"], -0.25);
    EXPECT_EQ(records[2]["cmdid"], 73);
    EXPECT_TRUE(records[2]["stamp"].is_null());
}

TEST_F(KelvoDecodeTest, RawRepliesPrintTheGoodRecordsAndReportTheBadFrame) {
    const ToolRun run = decode(write("replies.bin", raw_replies()));
    // Status 1 means that records were printed although something was left out; a file that yields
    // nothing gives 2.
    EXPECT_EQ(run.status, 1) << "a frame was left out";
    expect_the_three_records(run.out);
    EXPECT_EQ(run.out.substr(0, 12), "[\n    {\n    ") << "saved-file form";
    EXPECT_NE(run.err.find("reply 2, offset "), std::string::npos) << run.err;
    // The 44 bytes are 5 of header, 38 of payload and the check byte. Only the start of the
    // message is compared, as the two check byte values follow it.
    EXPECT_NE(run.err.find("frame left out (record 16, 44 bytes): bad bin string, lrc error 0x"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("text line: bat:4.10V"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("text line: fw2.3"), std::string::npos) << run.err;
}

TEST_F(KelvoDecodeTest, BufferLinesPayloadAndGzipPayloadGiveTheSameRecords) {
    const std::vector<std::string> frames = {kPosition, kImu, kCompact};
    std::string lines;
    Json payload =
        Json::object({{"gpss", Json::array()}, {"meta", {{"serial", "3001"}}}, {"user", 42}});
    for (const auto& f : frames) {
        // Buffer lines end in "\r\n" here while the payload elements end in "\n"; both have to
        // decode to the same frames.
        lines += base64_encode(f) + "\r\n";
        payload["gpss"].push_back(base64_encode(f) + "\n");
    }
    const std::string text = payload.dump();
    // compressBound is meant for the zlib wrapper; the extra 32 bytes leave room for the larger
    // gzip header and trailer.
    std::string gz(compressBound(text.size()) + 32, '\0');
    z_stream z{};
    // Adding 16 to the window bits makes deflate write a gzip wrapper instead of a zlib one.
    ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(gz.data());
    z.avail_out = static_cast<uInt>(gz.size());
    // All input is given at once, so a single call must finish the stream; any other result would
    // mean the output space ran out.
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // Cuts off the unused zeros so that the file ends with the gzip trailer.
    gz.resize(z.total_out);
    deflateEnd(&z);

    for (const auto& [name, content] :
         {std::pair{"buffer.txt", lines}, std::pair{"payload.json", text},
          std::pair{"payload.json.gz", gz}}) {
        const ToolRun run = decode(write(name, content));
        EXPECT_EQ(run.status, 0) << name << "\n" << run.err;
        expect_the_three_records(run.out);
        EXPECT_EQ(run.err, "") << name;
    }
    // The damaged gzip file is reported, not decoded.
    const ToolRun damaged = decode(write("cut.json.gz", gz.substr(0, gz.size() / 2)));
    // The first half still begins like a gzip file, so it is recognised as one and fails only
    // while decompressing.
    EXPECT_EQ(damaged.status, 2);
    EXPECT_NE(damaged.err.find("gzip data does not decompress"), std::string::npos) << damaged.err;
}

TEST_F(KelvoDecodeTest, LocalOffsetShiftsTheStamps) {
    const ToolRun run = decode("--lcloffset 3600 " + write("one.bin", kPosition));
    EXPECT_EQ(run.status, 0) << run.err;
    // 1520258527.05 plus 3600. The input is a bare frame, without echo or "-ok-" around it.
    EXPECT_EQ(Json::parse(run.out)[0]["stamp"], 1520262127.05);
}

// A position fix of 5 March 2018 at 14:02:second and hundredths; flags 0: no valid fix.
std::string fix_at(int second, int hundredths, std::int32_t lon, std::int32_t lat,
                   int flags = 0xC3) {
    // Longitude comes before latitude, both in units of 1e-7 degree. The remaining fields are the
    // same for each fix.
    return RecordBuilder()
        .date(18, 3, 5, 14, 2, second, hundredths)
        .u8(3)
        .u8(static_cast<std::uint32_t>(flags))
        .u8(9)
        .s32(lon)
        .s32(lat)
        .u32(2500)
        .s32(1500)
        .s32(18000000)
        .u32(700)
        .u16(123)
        .u16(4321)
        .frame(16);
}

struct Point {
    double lat, lon;
    std::string date, time;  // as gpsbabel's unicsv writes them
};

// gpsbabel's reading of a GPX file's tracks.
std::vector<Point> gpsbabel_points(const std::string& gpx, const std::string& out_dir) {
    const std::string csv = out_dir + "/points.csv";
    const std::string command =
        "gpsbabel -t -i gpx -f " + gpx + " -o unicsv -F " + csv + " 2>" + out_dir + "/babel.err";
    // A failure here does not end the helper. The header check then fails too and the list stays
    // empty, so the size assertions in the callers stop the test.
    EXPECT_EQ(std::system(command.c_str()), 0) << "gpsbabel (scripts/install-deps.sh installs it)";
    std::ifstream in(csv);
    std::string line;
    auto next_line = [&] {
        if (!std::getline(in, line)) return false;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
    };
    next_line();
    // The loop below takes the fields by position, so the columns must be exactly these.
    EXPECT_EQ(line, "No,Latitude,Longitude,Date,Time");
    std::vector<Point> points;
    while (next_line()) {
        std::stringstream fields(line);
        std::string no, lat, lon, date, time;
        std::getline(fields, no, ',');
        std::getline(fields, lat, ',');
        std::getline(fields, lon, ',');
        std::getline(fields, date, ',');
        std::getline(fields, time, ',');
        points.push_back({std::stod(lat), std::stod(lon), date, time});
    }
    return points;
}

TEST_F(KelvoDecodeTest, GpxTracksAreReadBackByGpsbabelWithTheJsonPointsAndTimes) {
    // Second generation: three fixes, one record without a valid fix, a motion record.
    std::string lines;
    // Two of the five frames must give no point: the one with flags 0 and the motion record. The
    // remaining fixes differ in their hundredths to cover times with and without a fraction.
    for (const std::string& frame :
         {fix_at(7, 5, 1513000000, -337000000), fix_at(8, 0, 1513000123, -337000456),
          fix_at(9, 0, 0, 0, 0), kImu, fix_at(10, 50, 1513001000, -337001000)})
        lines += base64_encode(frame) + "\n";
    const std::string buffer = write("buffer.txt", lines);
    const ToolRun json = decode(buffer);
    ASSERT_EQ(json.status, 0) << json.err;
    const ToolRun gpx = decode("--gpx " + buffer);
    ASSERT_EQ(gpx.status, 0) << gpx.err;
    EXPECT_NE(gpx.out.find("<gpx version=\"1.1\""), std::string::npos);
    EXPECT_NE(gpx.out.find("xmlns=\"http://www.topografix.com/GPX/1/1\""), std::string::npos);

    const std::vector<Point> read = gpsbabel_points(write("second.gpx", gpx.out), dir_.string());
    std::vector<Json> fixes;
    // Picks from the JSON the records that the GPX run should turn into points. A record without
    // fixok counts as a valid fix.
    for (const Json& record : Json::parse(json.out))
        if (record.contains("lat") && record.value("fixok", Json(1)) != 0) fixes.push_back(record);
    ASSERT_EQ(fixes.size(), 3u) << json.out;
    ASSERT_EQ(read.size(), fixes.size()) << gpx.out;
    // 5 hundredths read as .050 and 50 as .500, while a whole second has no fraction.
    const std::vector<std::string> times = {"14:02:07.050", "14:02:08", "14:02:10.500"};
    for (std::size_t i = 0; i < read.size(); ++i) {
        // The tolerance is a little over half a unit in the sixth decimal: 151.3000123 read back
        // as 151.300012 is off by 3e-7.
        EXPECT_NEAR(read[i].lat, fixes[i]["lat"].get<double>(), 6e-7) << i;
        EXPECT_NEAR(read[i].lon, fixes[i]["lon"].get<double>(), 6e-7) << i;
        EXPECT_EQ(read[i].date, "2018/03/05") << i;
        EXPECT_EQ(read[i].time, times[i]) << i;
    }
    EXPECT_EQ(fixes[0]["stamp"], 1520258527.05) << "the JSON's time of the first point";

    // The saved dump (this tool's JSON, as an offline build writes it) gives the same track.
    const ToolRun saved = decode("--gpx " + write("saved.json", json.out));
    EXPECT_EQ(saved.status, 0) << saved.err;
    // Only the text from the track segment onwards is compared, so differences in the file's head
    // do not matter. If the tag were absent, substr would throw and fail the test.
    EXPECT_EQ(saved.out.substr(saved.out.find("<trkseg>")),
              gpx.out.substr(gpx.out.find("<trkseg>")));

    // First generation: position sentences of an upload payload; other sentences are no points.
    auto sentence = [](const std::string& load) {
        char sum[3];
        unsigned x = 0;
        // The check value is the XOR of the characters between "$" and "*". The cast keeps
        // characters above 127 from being sign-extended past the two hex digits that sum has room
        // for.
        for (const char c : load) x ^= static_cast<unsigned char>(c);
        std::snprintf(sum, sizeof sum, "%02X", x);
        return Json{{"sentence", "$" + load + "*" + sum}};
    };
    // The two positions lie on either side of New Year, so the expected dates depend on reading
    // month, day and two-digit year in the right order. The last number of the time is
    // milliseconds: 58:250 becomes 58.250.
    const Json first = {
        {"gpss",
         {sentence("T01,FIX1,1,23:59:58:250 12/31/25,51.5007292,-0.1246254,8,0.9,2.5,1,3"),
          sentence("T02,BAT,3.9"),
          sentence("T01,FIX1,2,00:00:01:000 01/01/26,51.5007400,-0.1246000,8,0.9,2.5,1,3"),
          sentence("T01,EOF")}}};
    const ToolRun first_gpx = decode("--gpx " + write("first.json", first.dump()));
    ASSERT_EQ(first_gpx.status, 0) << first_gpx.err;
    const std::vector<Point> first_read =
        gpsbabel_points(write("first.gpx", first_gpx.out), dir_.string());
    ASSERT_EQ(first_read.size(), 2u) << first_gpx.out;
    EXPECT_NEAR(first_read[0].lat, 51.5007292, 6e-7);
    EXPECT_NEAR(first_read[0].lon, -0.1246254, 6e-7);
    EXPECT_EQ(first_read[0].date + " " + first_read[0].time, "2025/12/31 23:59:58.250");
    EXPECT_EQ(first_read[1].date + " " + first_read[1].time, "2026/01/01 00:00:01");
}

TEST_F(KelvoDecodeTest, GpxWithoutPositionsOrWithALocalOffsetFails) {
    const ToolRun none = decode("--gpx " + write("imu.bin", kImu));
    // The motion record decodes well, yet without a position there is no track to write, so the
    // run fails instead of printing an empty GPX file.
    EXPECT_EQ(none.status, 2);
    EXPECT_NE(none.err.find("holds no position record"), std::string::npos) << none.err;
    EXPECT_EQ(none.out, "");
    // The file itself is usable here; the combination of options is what gets refused. GPX times
    // are UTC by definition.
    const ToolRun offset = decode("--gpx --lcloffset 3600 " + write("one.bin", kPosition));
    EXPECT_EQ(offset.status, 2);
    EXPECT_NE(offset.err.find("--lcloffset does not apply"), std::string::npos) << offset.err;
}

TEST_F(KelvoDecodeTest, UnreadableOrUnrecognisableFilesFailClearly) {
    // The calls to write() run while the table is built, so the files exist before the loop
    // starts. bad.json lacks only its closing brace, whereas other.json parses but has the wrong
    // key. cut.bin has its full length with one bit flipped: as its only frame is bad, the status
    // is 2 and not 1. The last two cases concern the arguments rather than a file.
    const struct {
        std::string args, message;
    } cases[] = {
        {(dir_ / "missing.bin").string(), "cannot read "},
        {write("empty.bin", ""), "is empty"},
        {write("noise.bin", std::string(500, '\x07') + "-ok-"), "holds no decodable record"},
        {write("bad.json", "{\"gpss\": [\"aWI=\"]"), "parse error"},
        {write("other.json", "{\"records\": []}"), "no \"gpss\" list"},
        {write("cut.bin", corrupt(kPosition)), "holds no decodable record"},
        {"--lcloffset abc " + write("x.bin", kPosition), "--lcloffset needs a number"},
        {"", "usage: kelvo-decode"},
    };
    for (const auto& c : cases) {
        const ToolRun run = decode(c.args);
        EXPECT_EQ(run.status, 2) << c.args;
        // Standard output must stay empty on failure, so that a reader of it is not handed half a
        // result.
        EXPECT_EQ(run.out, "") << c.args;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.args << "\n" << run.err;
    }
}

}  // namespace
}  // namespace kelvo
