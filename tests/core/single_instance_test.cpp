/*
 * Checks that a lock file lets one SingleInstance exist at a time, within a single process as
 * well. Constructing one takes the lock or throws, and destroying it releases the lock and deletes
 * the file. The existence of the file alone means nothing: a leftover without a holder is taken
 * over. The platform is passed as text, so the branches for other systems run here too.
 */
#include "core/single_instance.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "lock_folder.h"

namespace kelvo {
namespace {
namespace fs = std::filesystem;

class SingleInstanceTest : public testing::LockFolderTest {};

TEST(DefaultLockfile, NameFollowsTheProgramPath) {
    struct Case {
        std::string program;
        std::string name;
    };
    // Each run of separators becomes one "-", so "C:\" turns into "C-". Only the last extension is
    // dropped, which leaves "app.tar" of "app.tar.gz", and a leading dot as in ".kelvosync" starts
    // a name, not an extension.
    const std::vector<Case> cases = {
        {"/usr/bin/kelvosync", "-usr-bin-kelvosync-.lock"},
        {"/opt/kelvo.sync/KelvoSync.bin", "-opt-kelvo.sync-KelvoSync-.lock"},
        {"C:\\Program Files\\KelvoSync\\kelvosync.exe",
         "C-Program Files-KelvoSync-kelvosync-.lock"},
        {"/home/u/.kelvosync", "-home-u-.kelvosync-.lock"},
        {"/home/u/app.tar.gz", "-home-u-app.tar-.lock"},
    };
    for (const auto& c : cases) EXPECT_EQ(default_lockfile_name(c.program), c.name) << c.program;

    EXPECT_EQ(default_lockfile(),
              fs::temp_directory_path() / default_lockfile_name(program_path().string()));
}

TEST_F(SingleInstanceTest, SecondHolderInTheSameProcessIsRefused) {
    // Held by pointer so that the lock can be released in the middle of the test.
    auto first = std::make_unique<SingleInstance>(lock_, "macosx");
    EXPECT_TRUE(fs::exists(lock_));
    EXPECT_THROW(SingleInstance(lock_, "macosx"), SingleInstanceHeld);
    EXPECT_THROW(SingleInstance(lock_, "linux"), SingleInstanceHeld);
    EXPECT_TRUE(fs::exists(lock_));  // the refused attempt deletes nothing

    first.reset();
    EXPECT_FALSE(fs::exists(lock_));
    EXPECT_NO_THROW(SingleInstance(lock_, "macosx"));
}

TEST_F(SingleInstanceTest, LeftoverFileWithoutHolderIsTaken) {
    std::ofstream(lock_) << "left by a crashed instance";
    for (const char* platform : {"macosx", "win"}) {
        {
            SingleInstance taken(lock_, platform);
            EXPECT_TRUE(fs::exists(lock_)) << platform;
        }
        EXPECT_FALSE(fs::exists(lock_)) << platform;
        // The release deleted the file, so the next platform needs a new leftover.
        std::ofstream(lock_) << "left again";
    }
}

TEST_F(SingleInstanceTest, WindowsBranchFailsWhenTheFileCannotBeDeleted) {
    // Windows refuses to delete a file that another instance keeps open; a folder in the way
    // fails the same step here.
    fs::create_directories(lock_ / "inside");
    // The entry inside matters: an empty folder could be removed like a file, but one with
    // contents cannot.
    EXPECT_THROW(SingleInstance(lock_, "win"), SingleInstanceError);
    EXPECT_TRUE(fs::exists(lock_ / "inside"));
}

}  // namespace
}  // namespace kelvo
