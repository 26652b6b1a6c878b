// The modes and owners of the data folders on a POSIX system.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "core/sandbox_path.h"
#include "sandbox_folders.h"

namespace kelvo {
namespace {
namespace fs = std::filesystem;

class SandboxPathModeTest : public testing::SandboxFoldersTest {};

TEST_F(SandboxPathModeTest, DirectoriesAreTheUsersAloneAndOthersFoldersAreRefused) {
    // With an empty mask the modes seen below are those SandboxPath sets itself. The mask belongs
    // to the whole process, so it is put back right after the call.
    const mode_t old_mask = umask(0);
    const SandboxEnv linux = env("linux", root_ / "work");
    const std::string temp = SandboxPath(linux, true);
    umask(old_mask);
    const auto mode = [](const fs::path& dir) {
        struct stat info {};
        EXPECT_EQ(stat(dir.c_str(), &info), 0) << dir;
        // st_mode also holds the file type; the mask leaves the nine permission bits.
        return info.st_mode & 0777;
    };
    EXPECT_EQ(mode(root_ / "work" / ".sandbox"), 0700u);
    EXPECT_EQ(mode(temp), 0700u);

    // A folder of this user that others could read (made by an earlier version) is narrowed.
    fs::permissions(root_ / "work" / ".sandbox", fs::perms(0755));
    // Mode 0755 lets others read but not write, so the folder is still accepted and only its mode
    // changes.
    SandboxPath(linux);
    EXPECT_EQ(mode(root_ / "work" / ".sandbox"), 0700u);

    const std::string data = (root_ / "work" / ".sandbox").string();
    // Write permission for the group alone is enough for a refusal: 0720 & 0022 is 0020, not zero.
    for (const auto& [perms, problem] : std::vector<std::pair<unsigned, std::string>>{
             {0777, "can be written by other users (mode 777)"},
             {0720, "can be written by other users (mode 720)"}}) {
        fs::permissions(data, fs::perms(perms));
        EXPECT_THAT([&] { SandboxPath(linux); },
                    ::testing::ThrowsMessage<SandboxPathError>(::testing::StrEq(
                        "Sandbox path '" + data + "' " + problem +
                        ": it must belong to this user and be writable by no one else")));
        // The temporary folder lies inside the data folder and is refused along with it. This
        // second call also shows that the first refusal did not repair the mode.
        EXPECT_THROW(SandboxPath(linux, true), SandboxPathError) << problem;
    }
    // With the mode back in order, the owner is the only thing left that can cause the next error.
    fs::permissions(data, fs::perms(0700));

    // Skipping leaves the test here, so the checks that work for any user have to come before it.
    if (geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
    ASSERT_EQ(chown(data.c_str(), 4242, 4242), 0);
    EXPECT_THAT([&] { SandboxPath(linux); },
                ::testing::ThrowsMessage<SandboxPathError>(
                    ::testing::HasSubstr("belongs to another user (uid 4242), not to uid 0")));
}

TEST(ProcessTempDirModeTest, OnlyThisUserMayEnterIt) {
    struct stat info {};
    ASSERT_EQ(stat(process_temp_dir().c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace kelvo
