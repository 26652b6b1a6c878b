#include "core/sandbox_path.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

namespace kelvo {
namespace {
namespace fs = std::filesystem;

class SandboxPathTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "sandbox-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        for (const char* dir : {"home", "work", "proc"}) fs::create_directory(root_ / dir);
    }
    void TearDown() override { fs::remove_all(root_); }

    SandboxEnv env(const std::string& platform, const fs::path& workdir) const {
        return {platform, root_ / "home", workdir, root_ / "proc"};
    }

    static void touch(const fs::path& file) { std::ofstream(file) << "x"; }

    fs::path root_;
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
        {"linux", "w\xc3\xb6rk", "proc/.kelvosync", "proc/.kelvosync/tmp"},
        {"win", "w\xc3\xb6rk", "proc/.kelvosync", "proc/.kelvosync/tmp"},
    };
    for (const auto& c : cases) {
        const std::string label = c.platform + " in " + c.workdir;
        fs::create_directory(root_ / c.workdir);
        const SandboxEnv e = env(c.platform, root_ / c.workdir);
        // The temporary directory first: it must also make a data directory it lies in.
        EXPECT_EQ(SandboxPath(e, true), (root_ / c.temp).string()) << label;
        EXPECT_EQ(SandboxPath(e), (root_ / c.data).string()) << label;
        EXPECT_TRUE(fs::is_directory(root_ / c.data)) << label;
        EXPECT_TRUE(fs::is_directory(root_ / c.temp)) << label;
        for (const char* dir : {"home/Documents", "work/.sandbox", "proc/.kelvosync"})
            fs::remove_all(root_ / dir);
    }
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

TEST_F(SandboxPathTest, ProcessTempDirIsMadeOnceAndPrivate) {
    const fs::path first = process_temp_dir();
    EXPECT_EQ(process_temp_dir(), first);
    EXPECT_EQ(first.parent_path(), fs::temp_directory_path());
    struct stat info {};
    ASSERT_EQ(stat(first.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);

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
    fs::create_directory_symlink(temp / "sub", temp / "link-to-sub");
    touch(root_ / "work" / ".sandbox" / "data-file.pkl");

    cleanup(e);

    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(temp)) left.push_back(entry.path().filename());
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
