/*
 * Checks the log file from the inside out: rotation by size on LogFile itself, then the lines
 * Logger passes on to it, then the time stamp alone. The log file is set for the whole process
 * through set_log_file, so the fixture takes it off after each test, before the folder is deleted.
 */
#include "core/log_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/logger.h"
#include "temp_folder.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

// Returns an empty string for a file that cannot be opened.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class LogFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testing::make_temp_folder("log-file-test-");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        // Logger must let go of the file first, because Windows refuses to delete a file that is
        // still open.
        set_log_file(nullptr);
        fs::remove_all(dir_);
    }
    fs::path dir_;
};

TEST_F(LogFileTest, RotatesBySizeAndKeepsTheNewestFiles) {
    const fs::path path = dir_ / "state" / "kelvosync.log";  // the folder is made
    {
        LogFile log(path, 100, 3);
        // A line has 24 bytes with a one-digit number and 25 with two digits, so four of them fit
        // into 100 bytes. All 20 lines take 490 bytes, more than three files of 100 can hold, so
        // the oldest have to go.
        for (int i = 0; i < 20; ++i) log.write("line " + std::to_string(i) + " 0123456789abcdef\n");
    }
    const auto files = LogFile::files(path, 3);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0], path);
    EXPECT_FALSE(fs::exists(path.string() + ".3"));
    for (const auto& file : files) EXPECT_LE(fs::file_size(file), 100u) << file;
    // The newest line is in the current file, the oldest lines are gone.
    EXPECT_NE(slurp(path).find("line 19 "), std::string::npos);
    // Oldest file first, the kept lines run without a gap up to the newest; the first ones
    // are gone.
    std::string all;
    // The list starts with the current file, so walking it backwards gives the lines in the order
    // they were written.
    for (auto it = files.rbegin(); it != files.rend(); ++it) all += slurp(*it);
    std::istringstream lines(all);
    std::vector<int> numbers;
    for (std::string word, number, rest; lines >> word >> number >> rest;)
        numbers.push_back(std::stoi(number));
    ASSERT_FALSE(numbers.empty());
    // A first number above 0 proves that lines were really dropped.
    EXPECT_GT(numbers.front(), 0);
    for (std::size_t i = 0; i < numbers.size(); ++i)
        EXPECT_EQ(numbers[i], numbers.front() + int(i));
    EXPECT_EQ(numbers.back(), 19);
    // Reopened, it appends to what is there.
    const auto before = fs::file_size(path);
    // The limit is raised to 1000 so that these two bytes cannot set off a rotation, and any
    // growth is due to appending.
    LogFile(path, 1000, 3).write("x\n");
    EXPECT_EQ(fs::file_size(path), before + 2);
}

TEST_F(LogFileTest, LoggerLinesAndTracesGoToTheFileWithTheTime) {
    const fs::path path = dir_ / "kelvosync.log";
    set_log_file(std::make_shared<LogFile>(path));
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Logger("dev_X").info("serial abc");
    try {
        throw std::runtime_error("port gone");
    } catch (const std::exception&) {
        Logger("dev_X").error("failed");
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "INFO | dev_X:serial abc\nERROR | dev_X:failed\n");  // the terminal unchanged
    std::istringstream file(slurp(path));
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(file, line)) lines.push_back(line);
    ASSERT_EQ(lines.size(), 4u);
    // The stamp takes 25 characters: ten for the date, the T at index 10, the time up to index 22,
    // the Z at 23 and a space at 24.
    EXPECT_EQ(lines[0].substr(25), "INFO | dev_X:serial abc");
    EXPECT_EQ(lines[0][10], 'T');
    EXPECT_EQ(lines[0][24], ' ');
    EXPECT_EQ(lines[1].substr(25), "ERROR | dev_X:failed");
    EXPECT_EQ(lines[3], "std::runtime_error: port gone");  // one stamp per write
}

TEST(LogStampTest, UtcToTheMillisecond) {
    // 1714557600 seconds after the epoch is 10:00:00 UTC on 1 May 2024, and the last three digits
    // are the milliseconds.
    const auto when =
        std::chrono::system_clock::time_point(std::chrono::milliseconds(1714557600123));
    EXPECT_EQ(log_stamp(when), "2024-05-01T10:00:00.123Z ");
}

}  // namespace
}  // namespace kelvo
