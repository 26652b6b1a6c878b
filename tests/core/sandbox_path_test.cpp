#include "core/sandbox_path.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "sandbox_folders.h"

namespace kelvo {
namespace {
namespace fs = std::filesystem;

class SandboxPathTest : public testing::SandboxFoldersTest {
  protected:
    static void touch(const fs::path& file) { std::ofstream(file) << "x"; }
};

struct LayoutCase {
    std::string platform;
    std::string workdir;  // below the test folder
    std::string data;     // expected, below the test folder
    std::string temp;
};

TEST_F(SandboxPathTest, EachPlatformHasItsLayoutAndCreatesIt) {
    const std::vector<LayoutCase> cases = {
        {"macosx", "work", "home/Documents/.KelvoSync", "proc"},
        {"ios", "work", "home/Documents/.KelvoSync", "proc"},
        {"linux", "work", "work/.sandbox", "work/.sandbox/tmp"},
        {"win", "work", "work/.sandbox", "work/.sandbox/tmp"},
        {"linux", "w\xc3\xb6rk", "home/.kelvosync", "home/.kelvosync/tmp"},
        {"win", "w\xc3\xb6rk", "home/.kelvosync", "home/.kelvosync/tmp"},
    };
    for (const auto& c : cases) {
        const std::string label = c.platform + " in " + c.workdir;
        fs::create_directory(root_ / c.workdir);
        const SandboxEnv e = env(c.platform, root_ / c.workdir);
        // The temporary directory first: it must also make a data directory it lies in.
        EXPECT_EQ(fs::path(SandboxPath(e, true)), root_ / c.temp) << label;
        EXPECT_EQ(fs::path(SandboxPath(e)), root_ / c.data) << label;
        EXPECT_TRUE(fs::is_directory(root_ / c.data)) << label;
        EXPECT_TRUE(fs::is_directory(root_ / c.temp)) << label;
        for (const char* dir : {"home/Documents", "work/.sandbox", "home/.kelvosync"})
            fs::remove_all(root_ / dir);
    }
}

// A working directory the folder rule cannot use gives one folder per user that every run
// finds again (the upload ledger lives there), never one of this run's own.
TEST_F(SandboxPathTest, UnusableWorkingDirectoryFallsBackToOneStableFolderPerUser) {
    fs::create_directory(root_ / "w\xc3\xb6rk");
    SandboxEnv first = env("linux", root_ / "w\xc3\xb6rk");
    SandboxEnv second = first;
    second.processtemp = root_ / "another-run";
    EXPECT_EQ(SandboxPath(first), (root_ / "home" / ".kelvosync").string());
    EXPECT_EQ(SandboxPath(second), SandboxPath(first));

    // A home folder the rule cannot use either: the user's own folder in the system's
    // temporary folder.
    fs::create_directory(root_ / "h\xc3\xb6me");
    first.home = second.home = root_ / "h\xc3\xb6me";
    EXPECT_EQ(SandboxPath(first, true), (root_ / "systmp" / "kelvosync-1234" / "tmp").string());
    EXPECT_EQ(SandboxPath(second), (root_ / "systmp" / "kelvosync-1234").string());
    EXPECT_FALSE(fs::exists(root_ / "proc" / ".kelvosync"));
    EXPECT_FALSE(fs::exists(root_ / "another-run"));
}

TEST_F(SandboxPathTest, MissingDirectoryRaisesWithItsPath) {
    SandboxEnv mac = env("macosx", root_ / "work");
    mac.home = root_ / "nohome";
    const std::string expected = (root_ / "nohome" / "Documents" / ".KelvoSync").string();
    EXPECT_THAT([&] { SandboxPath(mac); },
                ::testing::ThrowsMessage<SandboxPathError>(
                    ::testing::StrEq("Sandbox path '" + expected + "' does not exist")));
    EXPECT_FALSE(fs::exists(root_ / "nohome"));

    // A file where the directory belongs is not a directory.
    fs::create_directory(root_ / "work");
    touch(root_ / "work" / ".sandbox");
    EXPECT_THROW(SandboxPath(env("linux", root_ / "work")), SandboxPathError);
}

TEST_F(SandboxPathTest, ProcessTempDirIsMadeOnce) {
    const fs::path first = process_temp_dir();
    EXPECT_EQ(process_temp_dir(), first);
    EXPECT_EQ(fs::temp_directory_path() / first.filename(), first);
    EXPECT_TRUE(fs::is_directory(first));

    // Without an injected one, a layout that needs it uses this process's own.
    SandboxEnv mac = env("macosx", root_ / "work");
    mac.processtemp.reset();
    EXPECT_EQ(SandboxPath(mac, true), first.string());
    fs::remove(first);  // nothing else in this test program uses it
}

TEST_F(SandboxPathTest, CleanupDeletesOnlyFilesDirectlyInside) {
    const SandboxEnv e = env("linux", root_ / "work");
    const fs::path temp = SandboxPath(e, true);
    touch(temp / "a.json");
    touch(temp / ".hidden");
    fs::create_directory(temp / "sub");
    touch(temp / "sub" / "kept.txt");
    // Where links need rights the test lacks, the rest still holds.
    std::error_code unlinked;
    fs::create_directory_symlink(temp / "sub", temp / "link-to-sub", unlinked);
    touch(root_ / "work" / ".sandbox" / "data-file.pkl");

    cleanup(e);

    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(temp))
        left.push_back(entry.path().filename().string());
    EXPECT_THAT(left, ::testing::ElementsAre("sub"));
    EXPECT_TRUE(fs::exists(temp / "sub" / "kept.txt"));
    EXPECT_TRUE(fs::exists(root_ / "work" / ".sandbox" / "data-file.pkl"));
}

TEST_F(SandboxPathTest, CleanupWithoutTemporaryDirectoryDoesNothing) {
    EXPECT_NO_THROW(cleanup(env("linux", root_ / "missing" / "deeper")));
    EXPECT_FALSE(fs::exists(root_ / "missing"));
}

TEST_F(SandboxPathTest, FrozenUnlessInsideABuildTree) {
    fs::create_directories(root_ / "build" / "tests" / "core");
    touch(root_ / "build" / "CMakeCache.txt");
    EXPECT_FALSE(isFrozen(root_ / "build" / "tests" / "core" / "program"));
    EXPECT_FALSE(isFrozen(root_ / "build" / "program"));
    EXPECT_TRUE(isFrozen(root_ / "install" / "bin" / "program"));
    // This test program runs from the build tree.
    EXPECT_FALSE(isFrozen());
}

TEST_F(SandboxPathTest, FileWriteTestWritesBesideTheWorkingDirectory) {
    EXPECT_TRUE(filewritetest(root_ / "work"));
    EXPECT_FALSE(fs::exists(root_ / "kelvosync_write_test.txt"));

    EXPECT_FALSE(filewritetest(root_ / "missing" / "work"));

    fs::create_directory(root_ / "kelvosync_write_test.txt");  // in the way
    EXPECT_FALSE(filewritetest(root_ / "work"));
}

}  // namespace
}  // namespace kelvo
