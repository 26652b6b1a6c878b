/*
 * Writes a support bundle from a made-up log folder, port list and upload record, then unpacks it
 * with the system's tar and compares what comes out with expected text. The fixture builds these
 * inputs afresh in a temporary folder for a test, and a test overrides single fields of input_ to
 * make a source fail. Archive names and block sizes are checked on TarWriter directly, without the
 * fixture.
 */
#include "engine/support_bundle.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "../support/temp_folder.h"
#include "core/tar_writer.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty text instead of failing here, so a missing member
// shows up in the caller's comparison. Binary mode keeps line ends as they were written.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class SupportBundleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testing::make_temp_folder("support-bundle-test-");
        // With an empty dir_, dir_ / "state" would be a relative path and the files below would
        // land in the working directory.
        ASSERT_FALSE(dir_.empty());
        fs::create_directories(dir_ / "state");
        // Oldest lines in ".1": the ttyV0 row went there and came back in the current file.
        std::ofstream(dir_ / "state" / "kelvosync.log.1")
            << "2026-12-15T10:00:00.000Z INFO | main:==========START===========\n"
               "2026-12-15T10:00:01.000Z ROW ttyV0 | - | - | 0% | Connecting | data unknown\n"
               "2026-12-15T10:00:02.000Z ROW ttyV1 | t3aa | Coach | 10% | Syncing | data kept\n"
               "2026-12-15T10:00:03.000Z ROW- ttyV0\n";
        // ttyV0 returns and ttyV1 leaves here, so the expected rows depend on reading ".1" first.
        // The middle line has ROW inside an ordinary message and must not create a row for ttyV9.
        // Each temporary stream closes at the end of its statement, so the files are complete
        // before a test reads them.
        std::ofstream(dir_ / "state" / "kelvosync.log")
            << "2026-12-15T10:01:00.000Z ROW ttyV0 | zqk2ABCDE | Ann | 100% | Done | data erased\n"
               "2026-12-15T10:01:01.000Z INFO | dev_ttyV1:ROW ttyV9 | not | a row line\n"
               "2026-12-15T10:01:02.000Z ROW- ttyV1\n";
        input_.log_path = dir_ / "state" / "kelvosync.log";
        input_.ports = [] {
            return std::vector<PortInfo>{{"/dev/ttyUSB0", "FT232R USB UART",
                                          "USB VID:PID=0403:6001 SER=zqk2ABCDEA", 0x0403, 0x6001}};
        };
        input_.uploads = Json{{"kelvo2:zqk2ABCDE",
                               {{"digest", "ab12"},
                                {"key", "gpsd.7.upload.json.gz"},
                                {"stage", "acknowledged"},
                                {"at", "2026-12-15 10:00:59"},
                                {"note", "anything else stays out"}}}};
        // This is 2025-12-15 10:00:00 UTC. tar lists local time, and ten o'clock keeps that date
        // from UTC-10 to UTC+13.
        input_.now = 1765792800;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Lists and unpacks with the system's tar, a reader of its own.
    std::string tar(const std::string& args) {
        const std::string out = (dir_ / "tar.out").string();
        const std::string command = "tar " + args + " >" + out + " 2>&1";
        // EXPECT, because a fatal assertion needs a function that returns void. Standard error
        // goes into the same file, so a failure shows tar's own message.
        EXPECT_EQ(std::system(command.c_str()), 0) << slurp(out);
        return slurp(out);
    }

    fs::path dir_;
    SupportBundleInput input_;
};

TEST_F(SupportBundleTest, HoldsEveryPartAndOtherToolsReadIt) {
    const fs::path out = dir_ / "bundle.tar.gz";
    const auto members = write_support_bundle(out, input_);
    EXPECT_FALSE(fs::exists(out.string() + ".partial"));

    std::string listed;
    for (const auto& name : members) listed += name + "\n";
    // tar lists members in stored order, so the returned names must match the archive in order
    // too.
    EXPECT_EQ(tar("-tzf " + out.string()), listed);
    EXPECT_EQ(listed,
              "kelvosync-support/version.txt\n"
              "kelvosync-support/logs/kelvosync.log\n"
              "kelvosync-support/logs/kelvosync.log.1\n"
              "kelvosync-support/ports.txt\n"
              "kelvosync-support/rows.txt\n"
              "kelvosync-support/uploads.json\n");

    fs::create_directories(dir_ / "x");
    tar("-xzf " + out.string() + " -C " + (dir_ / "x").string());
    const fs::path x = dir_ / "x" / "kelvosync-support";
    EXPECT_EQ(slurp(x / "logs" / "kelvosync.log"), slurp(input_.log_path));
    // Replaying ".1" and then the current file gives ttyV0 its newer row; ttyV1 keeps its last
    // row, marked as gone.
    EXPECT_EQ(slurp(x / "rows.txt"),
              "ROW ttyV0 | zqk2ABCDE | Ann | 100% | Done | data erased\n"
              "ROW ttyV1 | t3aa | Coach | 10% | Syncing | data kept (gone)\n");
    const std::string ports = slurp(x / "ports.txt");
    EXPECT_NE(ports.find("/dev/ttyUSB0 | FT232R USB UART | USB VID:PID=0403:6001"),
              std::string::npos);
    EXPECT_NE(ports.find("zqk2ABCDE | ttyV0 | Ann\n"), std::string::npos) << ports;
    EXPECT_NE(ports.find("t3aa | ttyV1 | Coach\n"), std::string::npos) << ports;
    EXPECT_EQ(ports.find("ttyV9"), std::string::npos) << ports;
    // The map's key becomes the sensor field, and note from the input must not appear.
    EXPECT_EQ(Json::parse(slurp(x / "uploads.json")),
              Json::parse(R"([{"sensor": "kelvo2:zqk2ABCDE", "stage": "acknowledged",
                               "key": "gpsd.7.upload.json.gz", "digest": "ab12",
                               "at": "2026-12-15 10:00:59"}])"));
    const std::string version = slurp(x / "version.txt");
    // Searching backwards from position 0 can match at the start alone, which makes this a prefix
    // test.
    EXPECT_EQ(version.rfind("kelvosync 5.1.14\n", 0), 0u);
    EXPECT_NE(version.find("\nproductionmode "), std::string::npos);
    EXPECT_NE(version.find("\nbaseurl "), std::string::npos);
    // The members carry the time they were taken.
    EXPECT_NE(tar("-tvzf " + out.string()).find("2025-12-15"), std::string::npos);
}

TEST_F(SupportBundleTest, WithoutALogOrPortsItStillWritesTheRest) {
    input_.log_path = dir_ / "nowhere" / "kelvosync.log";
    // The return type is spelled out because a body that just throws would be deduced as void.
    input_.ports = []() -> std::vector<PortInfo> { throw std::runtime_error("no libserialport"); };
    const fs::path out = dir_ / "bundle.tar.gz";
    const auto members = write_support_bundle(out, input_);
    // The six members of a full bundle less the two log files; ports.txt stays and carries the
    // error text.
    EXPECT_EQ(members.size(), 4u);
    fs::create_directories(dir_ / "x");
    tar("-xzf " + out.string() + " -C " + (dir_ / "x").string());
    EXPECT_NE(slurp(dir_ / "x" / "kelvosync-support" / "ports.txt").find("no libserialport"),
              std::string::npos);
}

TEST_F(SupportBundleTest, AFolderThatCannotBeWrittenLeavesNothingBehind) {
    const fs::path out = dir_ / "missing" / "bundle.tar.gz";
    EXPECT_THROW(write_support_bundle(out, input_), std::runtime_error);
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST(TarWriterTest, RefusesNamesThatWouldLeaveTheFolder) {
    TarWriter tar;
    for (const std::string& name :
         std::vector<std::string>{"", "/etc/passwd", "a/../../b", std::string(101, 'a')})
        EXPECT_THROW(tar.add(name, "x", 0), std::invalid_argument) << name;
    // 100 characters fill the name field of a tar header exactly; the 101 above are one too many.
    EXPECT_NO_THROW(tar.add(std::string(100, 'a'), "x", 0));
    // One header block, "x" padded to one block and two closing zero blocks make 4 x 512 = 2048
    // bytes. The refused names before it added nothing.
    EXPECT_EQ(tar.finish().size(), 512u * 4);
}

}  // namespace
}  // namespace kelvo
