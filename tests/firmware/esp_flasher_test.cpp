// The flasher program as we start it: its arguments, the image it gets, its failures, its time
// limit and a missing program; against a stand-in that records what it was given.
#include "firmware/esp_flasher.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "../support/failing_file_system.h"
#include "../support/temp_folder.h"
#include "core/json.h"
#include "core/program_run.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

class EspFlasherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testing::make_temp_folder("esp-flasher-");
        // A fatal failure here keeps the test body from running without a folder.
        ASSERT_FALSE(dir_.empty());
        ::setenv("ESPTOOL_STANDIN_DIR", dir_.c_str(), 1);
        // A port name a shell would split and run: it must reach the program as one argument.
        port_ = (dir_ / "tty KELVO; touch pwned").string();
        std::ofstream(port_) << "";
    }
    void TearDown() override { fs::remove_all(dir_); }

    void modes(const std::string& words) { std::ofstream(dir_ / "modes") << words; }
    Json call(int n) const {
        std::ifstream in(dir_ / ("call-" + std::to_string(n) + ".json"));
        return Json::parse(in);
    }
    std::string image_of(int n) const {
        std::ifstream in(dir_ / ("call-" + std::to_string(n) + ".bin"), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    EspFlasher flasher(double time_limit = 30) const {
        return EspFlasher({.program = KELVO_ESPTOOL_STANDIN, .time_limit = time_limit});
    }

    fs::path dir_;
    std::string port_;
};

TEST_F(EspFlasherTest, OneRunGetsTheBoundArgumentsAndThePaddedImageInAPrivateFile) {
    // The image as the caller has it, and the bytes the flasher must find in its file.
    struct Case {
        std::string image;
        std::string handed;
    };
    // Lengths 5, 8 and 9 become 8, 8 and 12: fill goes up to the next multiple of four, and an
    // image that already fits gets none. The first image needs its explicit length because it
    // contains a zero byte, at which a plain literal would end after two bytes.
    const std::vector<Case> cases = {
        {std::string("\xe9\x02\x00\x20\x01", 5),
         std::string("\xe9\x02\x00\x20\x01\xff\xff\xff", 8)},
        {"abcdefgh", "abcdefgh"},
        {"abcdefghi", "abcdefghi\xff\xff\xff"},
    };
    // The program gets none of our own settings (the device account among them).
    ::setenv("KELVOSYNC_DEVICE_REG_PASSWORD", "f-pass-secret", 1);
    int n = 0;
    for (const Case& c : cases) {
        ++n;
        std::vector<std::string> logged;
        flasher().flash(port_, 230400, c.image,
                        [&](const std::string& line) { logged.push_back(line); });
        const Json record = call(n);
        const std::vector<std::string> args = record["args"];
        // back() on an empty list is undefined, so the test has to stop here if no arguments were
        // recorded.
        ASSERT_FALSE(args.empty());
        // The image file's name differs from run to run, so the last entry is taken from the
        // record itself. The comparison fixes the twenty arguments before it, their order, and
        // that nothing more follows. That port_ appears as one entry shows that no shell split it.
        const std::vector<std::string> expected = {
            "--chip",       "esp8266",  "--port",       port_,      "--baud",       "230400",
            "--before",     "no_reset", "--after",      "no_reset", "write_flash",  "--erase-all",
            "--flash_mode", "keep",     "--flash_freq", "keep",     "--flash_size", "detect",
            "--compress",   "0x0",      args.back()};
        EXPECT_EQ(args, expected);
        EXPECT_TRUE(record["port_opened"].get<bool>());
        EXPECT_EQ(image_of(n), c.handed) << n;
        EXPECT_EQ(image_of(n).size() % 4, 0u);
        EXPECT_EQ(record["image_mode"], 0600);
        EXPECT_FALSE(fs::exists(args.back())) << "the image file is removed afterwards";
        // Empty although the password variable is set in this very process, so the child did not
        // simply inherit our environment.
        EXPECT_EQ(record["kelvosync_environment"], Json::array());
        // An exact match, so the callback gets single lines without their line ends.
        EXPECT_NE(std::find(logged.begin(), logged.end(), "Hash of data verified."), logged.end());
    }
    EXPECT_FALSE(fs::exists(dir_ / "pwned"));
    ::unsetenv("KELVOSYNC_DEVICE_REG_PASSWORD");
}

TEST_F(EspFlasherTest, AFailedRunCarriesTheFlashersOwnWords) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"fail", "Failed to connect to ESP8266"},
        {"flashsize", "Could not auto-detect Flash size"},
    };
    int n = 0;
    for (const auto& [mode, words] : cases) {
        ++n;
        // The file is written anew for each run, so its single word applies to the second run as
        // well as to the first.
        modes(mode);
        std::vector<std::string> logged;
        try {
            flasher().flash(port_, 230400, "abcd",
                            [&](const std::string& line) { logged.push_back(line); });
            ADD_FAILURE() << mode << " did not fail";
        } catch (const EspFlasherError& e) {
            // The exception has to carry both the tool's own reason and its exit status, as the
            // status is 2 in both cases and does not tell them apart.
            EXPECT_NE(std::string(e.what()).find(words), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("exit status 2"), std::string::npos) << e.what();
        }
        // Everything it said went to the log, error included.
        bool seen = false;
        // A search within each line, since the tool may put other text around these words.
        for (const auto& line : logged) seen = seen || line.find(words) != std::string::npos;
        EXPECT_TRUE(seen) << mode;
    }
}

TEST_F(EspFlasherTest, AHangingFlasherIsKilledAtItsTimeLimit) {
    modes("hang");
    std::string image_file;
    try {
        // An empty log function is allowed; the output is then not passed on.
        flasher(0.5).flash(port_, 230400, "abcd", {});
        ADD_FAILURE() << "a hanging flasher returned";
    } catch (const EspFlasherError& e) {
        EXPECT_NE(std::string(e.what()).find("time limit of 0.5 s"), std::string::npos) << e.what();
    }
    const Json record = call(1);
    EXPECT_EQ(record["mode"], "hang");
    // Fails with ESRCH only once the process has been killed and waited for.
    EXPECT_EQ(::kill(record["pid"].get<int>(), 0), -1);
    EXPECT_EQ(errno, ESRCH);
    // The last argument is the image file's path; it has to be removed on this way out too.
    EXPECT_FALSE(fs::exists(record["args"].back().get<std::string>()));
}

TEST_F(EspFlasherTest, AnImageFileThatCannotBeWrittenStopsTheRunAndLeavesNothing) {
    using Step = testing::FailingFileSystem::Step;
    ::setenv("TMPDIR", dir_.c_str(), 1);  // where the image file goes
    // The file can fail when it is created, written or closed. The last matters because buffered
    // data may reach the disk only then, and a short image must not be flashed.
    for (const Step step : {Step::create, Step::write, Step::close}) {
        testing::FailingFileSystem failing(step, "kelvosync-wifi");
        // Declared after the failing file system, so it is destroyed first and never refers to an
        // object that is gone.
        const ScopedFileSystem scoped(failing);
        try {
            flasher().flash(port_, 230400, "abcd", {});
            ADD_FAILURE() << "flashed without its image file";
        } catch (const EspFlasherError& e) {
            EXPECT_NE(std::string(e.what()).find("image file"), std::string::npos) << e.what();
        }
        // Shows that the planned fault really struck, and that the write was not tried a second
        // time.
        EXPECT_EQ(failing.failures(), 1);
        EXPECT_FALSE(fs::exists(dir_ / "call-1.json")) << "the flasher was started";
        // TMPDIR points to this folder, so a half-written image file would be found here.
        for (const auto& entry : fs::directory_iterator(dir_))
            EXPECT_EQ(entry.path().filename().string().find("kelvosync-wifi"), std::string::npos)
                << entry.path();
    }
    ::unsetenv("TMPDIR");
}

TEST_F(EspFlasherTest, AMissingProgramIsToldByItsSetting) {
    const EspFlasher missing({.program = (dir_ / "no-such-esptool").string()});
    // Building a flasher with a wrong path does not throw. program() is empty then, and only
    // flash() turns that into an error.
    EXPECT_FALSE(missing.program());
    try {
        missing.flash(port_, 230400, "abcd", {});
        ADD_FAILURE() << "a missing program flashed";
    } catch (const EspFlasherMissing& e) {
        EXPECT_NE(std::string(e.what()).find("KELVOSYNC_ESPTOOL"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(dir_ / "call-1.json"));

    // The setting: a path, or a name on PATH, default "esptool".
    ::unsetenv("KELVOSYNC_ESPTOOL");
    // The variable is removed first, so that a value from the surrounding shell cannot hide the
    // default.
    EXPECT_EQ(EspFlasher::from_environment().program, "esptool");
    ::setenv("KELVOSYNC_ESPTOOL", KELVO_ESPTOOL_STANDIN, 1);
    EXPECT_EQ(EspFlasher().program(), fs::path(KELVO_ESPTOOL_STANDIN));
    ::unsetenv("KELVOSYNC_ESPTOOL");
    // A bare name is looked up on PATH; "sh" serves because a POSIX system has it.
    const auto sh = find_program("sh");
    ASSERT_TRUE(sh);
    EXPECT_EQ(sh->filename(), "sh");
    EXPECT_FALSE(find_program("kelvosync-no-such-program"));
}

}  // namespace
}  // namespace kelvo
