// Runs the kelvo-decode program on dump files written by the test.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/base64.h"
#include "core/json.h"
#include "formats/record_builder.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using testing::RecordBuilder;

// The -1 stays in place for a program ended by a signal, so a crash cannot be mistaken for one of
// its exit codes.
struct ToolRun {
    int status = -1;
    std::string out, err;
};

// A test writes a dump with write(), runs the program on it through decode(), and compares the
// exit status and the captured texts. Everything lives in dir_, which is removed after each test.
class KelvoDecodeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test programs running at the same time apart, and the test name
        // does so for the tests within one process.
        dir_ = fs::temp_directory_path() /
               ("kelvo_decode_test_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // An already existing folder is accepted; other failures throw and so fail the test.
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& content) {
        const fs::path path = dir_ / name;
        // The stream lives only for this statement, so the file is flushed and closed before the
        // path is handed out.
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }

    ToolRun decode(const std::string& args) {
        const std::string out = (dir_ / "stdout").string(), err = (dir_ / "stderr").string();
        // The shell splits the arguments at spaces, which lets a test pass options and a path in
        // one string. The temporary folder's path must therefore contain no spaces.
        const std::string command =
            std::string(KELVO_DECODE_PATH) + " " + args + " >" + out + " 2>" + err;
        const int raw = std::system(command.c_str());
        ToolRun run;
        // Takes the exit code out of the wait status that std::system returns.
        run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        run.out = slurp(out);
        run.err = slurp(err);
        return run;
    }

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
const std::string kImu = RecordBuilder().u8(1).s16(-250).s16(1000).s16(0).u32(12345).frame(32);
// A time field of 0 stands for no time, hence the null stamp expected further down.
const std::string kCompact = RecordBuilder().u32(0).s32(2500).u16(12).frame(73);

std::string corrupt(std::string frame) {
    // Flips one bit inside the latitude of kPosition. The header still gives the right id and
    // length, so the program can name the record it leaves out. The shorter kImu and kCompact have
    // no byte 20.
    frame[20] = static_cast<char>(frame[20] ^ 0x40);
    return frame;
}

// Two download replies as the sensor sends them: echo, text lines, records, "-ok-"; the
// second holds a corrupt copy of the position record.
std::string raw_replies() {
    return "\n<db100\r\nis bat: 4.10V\r\n" + kPosition + kImu + "-ok-\r\n" + "\n<db100\r\n" +
           corrupt(kPosition) + "is fw 2.3\n" + kCompact + "-ok-\r\n" + "\n<db100\r\n-ok-\r\n";
}

void expect_the_three_records(const std::string& out) {
    const Json records = Json::parse(out);
    // The indexing below needs all three records, so a wrong count leaves this helper at once. The
    // calling test still continues.
    ASSERT_EQ(records.size(), 3u) << out;
    EXPECT_EQ(records[0]["cmdid"], 16);
    // 5 March 2018, 14:02:07 UTC is 1520258527; the date's last value, 5 hundredths, supplies the
    // .05.
    EXPECT_EQ(records[0]["stamp"], 1520258527.05);
    EXPECT_EQ(records[0]["lat"], -33.7);
    // The check byte and the raw flags byte serve decoding only and must not show up in the
    // output.
    EXPECT_FALSE(records[0].contains("lrc"));
    EXPECT_FALSE(records[0].contains("flags"));
    EXPECT_EQ(records[1]["cmdid"], 32);
    EXPECT_EQ(records[1]["imu_acc_lr"], -0.25);
    EXPECT_EQ(records[2]["cmdid"], 73);
    EXPECT_TRUE(records[2]["stamp"].is_null());
}

TEST_F(KelvoDecodeTest, RawRepliesPrintTheGoodRecordsAndReportTheBadFrame) {
    const ToolRun run = decode(write("replies.bin", raw_replies()));
    // The good records are still printed; status 1 only tells that the output is incomplete.
    EXPECT_EQ(run.status, 1) << "a frame was left out";
    expect_the_three_records(run.out);
    EXPECT_EQ(run.out.substr(0, 12), "[\n    {\n    ") << "saved-file form";
    // Replies are counted from 1, and the corrupt frame sits in the second one.
    EXPECT_NE(run.err.find("reply 2, offset "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("frame left out (record 16, 44 bytes): bad bin string, lrc error 0x"),
              std::string::npos)
        << run.err;
    // The leading "is" and the spaces are removed: "is bat: 4.10V" is reported as "bat:4.10V".
    EXPECT_NE(run.err.find("text line: bat:4.10V"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("text line: fw2.3"), std::string::npos) << run.err;
}

TEST_F(KelvoDecodeTest, BufferLinesPayloadAndGzipPayloadGiveTheSameRecords) {
    const std::vector<std::string> frames = {kPosition, kImu, kCompact};
    std::string lines;
    Json payload =
        Json::object({{"gpss", Json::array()}, {"meta", {{"serial", "3001"}}}, {"user", 42}});
    for (const auto& f : frames) {
        lines += base64_encode(f) + "\r\n";
        payload["gpss"].push_back(base64_encode(f) + "\n");
    }
    const std::string text = payload.dump();
    // The margin covers the gzip header and trailer, which are larger than the zlib ones
    // compressBound allows for.
    std::string gz(compressBound(text.size()) + 32, '\0');
    z_stream z{};
    // Window bits of 16 + MAX_WBITS select the gzip format.
    ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(gz.data());
    z.avail_out = static_cast<uInt>(gz.size());
    // There is no loop to supply more output space, so the one call has to reach the end of the
    // stream.
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    gz.resize(z.total_out);
    deflateEnd(&z);

    for (const auto& [name, content] :
         {std::pair{"buffer.txt", lines}, std::pair{"payload.json", text},
          std::pair{"payload.json.gz", gz}}) {
        const ToolRun run = decode(write(name, content));
        EXPECT_EQ(run.status, 0) << name << "\n" << run.err;
        expect_the_three_records(run.out);
        // Unlike the raw replies, these inputs hold no text lines or bad frames, so nothing at all
        // may be reported.
        EXPECT_EQ(run.err, "") << name;
    }
    // The damaged gzip file is reported, not decoded.
    const ToolRun damaged = decode(write("cut.json.gz", gz.substr(0, gz.size() / 2)));
    EXPECT_EQ(damaged.status, 2);
    EXPECT_NE(damaged.err.find("gzip data does not decompress"), std::string::npos) << damaged.err;
}

TEST_F(KelvoDecodeTest, LocalOffsetShiftsTheStamps) {
    const ToolRun run = decode("--lcloffset 3600 " + write("one.bin", kPosition));
    EXPECT_EQ(run.status, 0) << run.err;
    // One hour more than the 1520258527.05 of the unshifted record.
    EXPECT_EQ(Json::parse(run.out)[0]["stamp"], 1520262127.05);
}

TEST_F(KelvoDecodeTest, UnreadableOrUnrecognisableFilesFailClearly) {
    // Each case must end with status 2, an empty standard output and a message containing the
    // given text. The corrupt position record is the only frame in its file, so nothing remains to
    // print and the status is not the 1 of a partial result. noise.bin ends in "-ok-" to show that
    // the closing mark alone does not make a file a reply.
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
        EXPECT_EQ(run.out, "") << c.args;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.args << "\n" << run.err;
    }
}

}  // namespace
}  // namespace kelvo
