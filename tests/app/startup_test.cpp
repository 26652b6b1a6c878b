/*
 * Checks the decisions made at startup: where output goes, which folders hold native libraries,
 * whether this is the only instance, what the first log lines say and how the window is set up.
 * The platform is passed in as text, so one host can go through the answers for several platforms.
 * Only the instance lock tests touch the disk, in a folder made and removed around each test.
 */
#include "app/startup.h"

#include <gtest/gtest.h>

#include "app/window_settings.h"
#include "core/single_instance.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

TEST(StreamTarget, OnlyInstalledBuildsWithoutDevmodeOnWindowsAndMacLeaveTheConsole) {
    // The columns are platform, frozen, devmode and the expected target. On win32 and darwin,
    // either clearing frozen or setting devmode is enough to bring the console back.
    const std::tuple<const char*, bool, bool, StreamTarget> cases[] = {
        {"win32", true, false, StreamTarget::LogFile},
        {"win32", true, true, StreamTarget::Console},
        {"win32", false, false, StreamTarget::Console},
        {"darwin", true, false, StreamTarget::Discard},
        {"darwin", true, true, StreamTarget::Console},
        {"darwin", false, false, StreamTarget::Console},
        {"linux", true, false, StreamTarget::Console},
    };
    for (const auto& [platform, frozen, devmode, target] : cases)
        EXPECT_EQ(stream_target(platform, frozen, devmode), target)
            << platform << frozen << devmode;
}

TEST(NativeLibraryFolders, PerPlatformAndBuild) {
    const fs::path work = "/w";
    EXPECT_EQ(native_library_folders("win32", true, work, "/w/k.exe"),
              std::vector<fs::path>{"/w/ftd2xx"});
    EXPECT_EQ(native_library_folders("win32", false, work, "/w/k.exe"),
              std::vector<fs::path>{"/w/win/nsis_includes/ftdidriver/amd64"});
    // Paths compare by their text, so the ".." must be left unresolved:
    // "/A.app/Contents/Frameworks" would not be equal. The folder comes from the executable's
    // path, not from the work directory.
    EXPECT_EQ(native_library_folders("darwin", true, work, "/A.app/Contents/MacOS/k").front(),
              fs::path("/A.app/Contents/MacOS/../Frameworks"));
    EXPECT_TRUE(native_library_folders("linux", true, work, "/w/k").empty());
}

class InstanceLockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test programs running at the same time out of each other's lock
        // folder.
        dir = fs::temp_directory_path() / ("kelvo-lock-" + std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(InstanceLockTest, SecondHolderIsNotTheOnlyInstance) {
    for (const char* platform : {"linux", "darwin"}) {
        // first_holder must stay alive during the second call, as it is what keeps the lock taken.
        // Both holders are declared inside the loop so that each platform begins with empty ones.
        std::optional<SingleInstance> first_holder;
        EXPECT_TRUE(take_instance_lock(platform, dir, first_holder).issingleton) << platform;
        std::optional<SingleInstance> second_holder;
        EXPECT_FALSE(take_instance_lock(platform, dir, second_holder).issingleton) << platform;
        // A refused call leaves its holder empty, so the caller has nothing to release.
        EXPECT_FALSE(second_holder.has_value()) << platform;
    }
}

// Windows refuses to delete a file another process holds open; that half of its lock cannot
// be shown here, only where the lock lies.
TEST_F(InstanceLockTest, WindowsLockLiesInTheDataDirectory) {
    std::optional<SingleInstance> holder;
    const InstanceLock lock = take_instance_lock("win32", dir, holder);
    EXPECT_TRUE(lock.issingleton);
    EXPECT_EQ(lock.lockpath, dir / "kelvosync.lock");
}

TEST_F(InstanceLockTest, PlatformsWithoutALockAreAlwaysTheOnlyInstance) {
    for (const char* platform : {"android", "ios"}) {
        std::optional<SingleInstance> a;
        std::optional<SingleInstance> b;
        // Both calls succeed although the first holder is still in scope, and it stays empty
        // because no lock was taken.
        EXPECT_TRUE(take_instance_lock(platform, dir, a).issingleton);
        EXPECT_TRUE(take_instance_lock(platform, dir, b).issingleton);
        EXPECT_FALSE(a.has_value());
    }
}

TEST(StartupLines, InOrderWithThePathsSplit) {
    StartupFacts facts;
    facts.workdir = "/home/coach/kelvosync";
    facts.version = "5.1.14";
    facts.frozen = false;
    facts.sysplatform = "linux";
    facts.toolkitplatform = "linux";
    facts.sandboxtemp = "/home/coach/kelvosync/.sandbox/tmp";
    facts.environ_path = "/usr/bin:/bin";
    facts.libpath = {"/usr/lib/qt6/plugins"};
    // The whole list is compared, so order counts too. Each ENVIRON PATH entry gets a bare line,
    // each SYS PATH entry one that starts with a tab.
    EXPECT_EQ(startup_lines(facts),
              (std::vector<std::string>{
                  "==========START===========", "PATH: /home/coach/kelvosync", "VERSION 5.1.14",
                  "ISFROZEN False", "SYSPLATFORM:linux", "PLATFORM:linux",
                  "SANDBOXTEMP:/home/coach/kelvosync/.sandbox/tmp", "ENVIRON PATH:", "/usr/bin",
                  "/bin", "SYS PATH:", "\t/usr/lib/qt6/plugins"}));
    facts.sysplatform = "win32";
    // win32 splits at ";" instead of ":". Splitting at the colon would cut "C:\\a" into "C" and
    // "\\a", and the count below would be 0.
    facts.environ_path = "C:\\a;C:\\b";
    // Without a value the SANDBOXTEMP line is left out altogether, not printed with an empty path.
    facts.sandboxtemp.reset();
    const auto lines = startup_lines(facts);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "C:\\a"), 1);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("SANDBOXTEMP", 0) == 0; }),
              0);
}

TEST(WindowSettings, DesktopPlatformsOpenAnEightHundredBySixHundredWindow) {
    // These names differ from the ones used for streams and locks: "win" and "macosx" here,
    // "win32" and "darwin" there.
    for (const char* platform : {"win", "linux", "macosx"}) {
        const WindowSettings s = window_settings(platform);
        EXPECT_EQ(s.width, 800) << platform;
        EXPECT_EQ(s.height, 600) << platform;
        EXPECT_FALSE(s.fullscreen);
        EXPECT_EQ(s.multisamples, 0);
        EXPECT_TRUE(s.pause_on_minimize);
    }
    EXPECT_EQ(window_settings("macosx").icon, "static/kelvosync.icns");
    EXPECT_EQ(window_settings("linux").icon, "static/kelvosync.ico");
    EXPECT_EQ(window_settings("android").width, 0);
    // The application icon is a PNG chosen separately from the window's icon, which is an .icns or
    // .ico file above.
    EXPECT_EQ(application_icon("ios"), "static/kelvosync2_1024.png");
    EXPECT_EQ(application_icon("win"), "static/kelvosync1_1024.png");
}

}  // namespace
}  // namespace kelvo
