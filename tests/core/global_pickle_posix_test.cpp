// The modes of the stores' files on a POSIX system.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/global_pickle.h"
#include "temp_folder.h"

namespace kelvo {
namespace {
namespace fs = std::filesystem;

// The permission bits must come out the same for a CBOR store and for a hex-encoded one.
TEST(GlobalPickleModeTest, FilesAreTheUsersOnlyWhateverTheMask) {
    const fs::path dir = testing::make_temp_folder("pickle-test-");
    ASSERT_FALSE(dir.empty());
    reset_GlobalPickle(dir);
    // The mask belongs to the whole process, so it is put back before the first check that could
    // end the test early.
    const mode_t old_mask = umask(0);  // even a permissive mask gives 0600
    auto& pickle = GlobalPickle();
    pickle.set("devicedic", Json{{"a", 1}});
    // This write replaces an existing file, so the mode is checked after a replacement too.
    pickle.set("devicedic", Json{{"a", 2}});
    pickle.set("userinfo", Json{{"u", 1}});
    umask(old_mask);
    reset_GlobalPickle();
    for (const char* store : {"devicedic", "userinfo"}) {
        struct stat info {};
        ASSERT_EQ(stat((dir / (std::string(store) + ".pkl")).c_str(), &info), 0) << store;
        // Masking with 0777 drops the file type bits that stat returns in the same field.
        EXPECT_EQ(info.st_mode & 0777, 0600u) << store;
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace kelvo
