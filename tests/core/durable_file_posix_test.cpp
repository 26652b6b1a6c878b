// The modes of files replaced durably on a POSIX system.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/durable_file.h"
#include "temp_folder.h"

namespace kelvo {
namespace {
namespace fs = std::filesystem;

TEST(DurableFileModeTest, NewFilesHaveTheModeAskedWhateverTheMask) {
    const fs::path dir = testing::make_temp_folder("durable-test-");
    ASSERT_FALSE(dir.empty());
    // With a mask of 0 nothing is taken away from the mode requested at creation, so the bits read
    // below are those the function asked for. The mask belongs to the whole process and is put
    // back afterwards.
    const mode_t old_mask = umask(0);
    write_file_durably(dir / "dump.json", "first");
    // Replaces an existing file, so the mode checked is the replacement's.
    write_file_durably(dir / "dump.json", "second");
    write_file_durably(dir / "shared.json", "s", {.owner_only = false});
    umask(old_mask);
    struct stat info {};
    ASSERT_EQ(stat((dir / "dump.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((dir / "shared.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace kelvo
