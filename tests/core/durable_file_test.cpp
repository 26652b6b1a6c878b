/*
 * Checks the durable replacement of files: the content goes into a new file, which is flushed,
 * closed and renamed over the target, and then the folder is flushed. Each test works in its own
 * temporary folder. Two of them install their own FileSystem through ScopedFileSystem, one to make
 * a chosen step fail and one to record which folders are flushed. The others check modes and
 * content, and the removal of new files left over from unfinished writes.
 */
#include "core/durable_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "failing_file_system.h"

namespace kelvo {
namespace {
namespace fs = std::filesystem;
using testing::FailingFileSystem;
using Step = FailingFileSystem::Step;

class DurableFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "durable-test-XXXXXX").string();
        // mkdtemp writes the final name over the X characters, so it needs a writable string, and
        // dir_ can be set only after it.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A file that cannot be opened reads as an empty string, so a comparison with expected text
    // fails instead of throwing.
    static std::string content_of(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // The order of a directory listing is unspecified, so checks with several names must not
    // depend on it.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(dir_))
            out.push_back(entry.path().filename());
        return out;
    }

    fs::path dir_;
};

TEST_F(DurableFileTest, ReplacesTheFileWholeWithTheModeAsked) {
    const fs::path file = dir_ / "dump.json";
    const mode_t old_mask = umask(0);
    write_file_durably(file, "first");
    // Puts 300000 bytes over five, so an appended or partly written result would show in the
    // comparison below.
    write_file_durably(file, std::string(300000, 'x'));
    write_file_durably(dir_ / "shared.json", "s", {.owner_only = false});
    umask(old_mask);
    EXPECT_EQ(content_of(file), std::string(300000, 'x'));
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((dir_ / "shared.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    EXPECT_THAT(names(), ::testing::UnorderedElementsAre("dump.json", "shared.json"));
}

// Every step's failure is reported with the step and the file, and leaves the old content in
// place and no new file behind; a failed flush of the folder comes after the rename, so the
// new content is there but the caller still learns that it may not survive a power cut.
TEST_F(DurableFileTest, EveryFailingStepIsReportedAndLeavesTheOldFile) {
    struct Case {
        Step step;
        const char* message;
        // True for the step after the rename, when the new content is already in place as the
        // error is raised.
        bool replaced;
    };
    const std::vector<Case> cases = {
        {Step::create, "cannot create a new file for", false},
        {Step::write, "cannot write", false},
        {Step::sync, "cannot flush", false},
        {Step::close, "cannot close", false},
        {Step::replace, "cannot replace", false},
        {Step::sync_folder, "cannot flush the folder of", true},
    };
    const fs::path file = dir_ / "store.pkl";
    for (const auto& c : cases) {
        // Runs before the failing file system is installed, so each round starts from a complete
        // file with the old content.
        write_file_durably(file, "old");
        FailingFileSystem failing(c.step, "store.pkl");
        // Declared after failing and so destroyed first; the installed object outlives its use.
        ScopedFileSystem scoped(failing);
        EXPECT_THAT([&] { write_file_durably(file, "new"); },
                    ::testing::ThrowsMessage<DurableFileError>(
                        ::testing::StartsWith(std::string(c.message) + " " + file.string() + ": ")))
            << c.message;
        // Shows that the step was reached, and that it was not tried again after failing.
        EXPECT_EQ(failing.failures(), 1) << c.message;
        EXPECT_EQ(content_of(file), c.replaced ? "new" : "old") << c.message;
        // A new file left behind by the failed step would appear here as a second name.
        EXPECT_THAT(names(), ::testing::ElementsAre("store.pkl")) << c.message;
    }
}

// Passes every call to the platform's and notes each folder flushed; flushing fails on ask.
class FolderFlushes : public FileSystem {
  public:
    std::error_code create_temp(const fs::path& target, bool owner_only, Handle& handle,
                                fs::path& temp) override {
        return real().create_temp(target, owner_only, handle, temp);
    }
    std::error_code write(Handle handle, std::string_view data) override {
        return real().write(handle, data);
    }
    std::error_code sync(Handle handle) override { return real().sync(handle); }
    std::error_code close(Handle handle) override { return real().close(handle); }
    std::error_code replace(const fs::path& from, const fs::path& to) override {
        return real().replace(from, to);
    }
    std::error_code sync_folder(const fs::path& folder) override {
        // Noted before the outcome is decided, so a flush that fails is recorded as well.
        flushed.push_back(folder);
        return fail ? std::make_error_code(std::errc::io_error) : real().sync_folder(folder);
    }
    std::error_code remove(const fs::path& path) override { return real().remove(path); }
    std::error_code read(const fs::path& path, std::string& content) override {
        return real().read(path, content);
    }

    std::vector<fs::path> flushed;
    bool fail = false;

  private:
    static FileSystem& real() { return system_file_system(); }
};

// A new folder is a name in its parent: each one created is flushed there, outermost first;
// one that is there already is left alone.
TEST_F(DurableFileTest, NewFoldersAreFlushedInTheirParents) {
    FolderFlushes calls;
    ScopedFileSystem scoped(calls);
    create_folders_durably(dir_ / "day" / "more");
    EXPECT_TRUE(fs::is_directory(dir_ / "day" / "more"));
    // The list holds the parents and not the new folders: "day" is a name in dir_, and "more" is a
    // name in "day".
    EXPECT_THAT(calls.flushed, ::testing::ElementsAre(dir_, dir_ / "day"));

    // Cleared so that the next check sees only the calls of the second creation.
    calls.flushed.clear();
    create_folders_durably(dir_ / "day");
    EXPECT_TRUE(calls.flushed.empty());

    calls.fail = true;
    // Uses a folder that does not exist yet, because an existing one needs no flush and would not
    // reach the failure.
    EXPECT_THAT([&] { create_folders_durably(dir_ / "other"); },
                ::testing::ThrowsMessage<DurableFileError>(::testing::StartsWith(
                    "cannot flush the folder of " + (dir_ / "other").string() + ": ")));
}

TEST_F(DurableFileTest, OnlyOldUnfinishedNewFilesOfTheTargetAreRemoved) {
    const fs::path target = dir_ / "devicedic.pkl";
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    // Only the first two names go: the target's name, then a dot, an optional "tmp-" and exactly
    // six characters. The others stay for one reason each: "young1" is too recent, "toolong" has
    // seven characters, the userinfo file belongs to another target, and the damaged copy and the
    // target itself do not fit the pattern.
    for (const char* name :
         {"devicedic.pkl.tmp-Ab12Cd", "devicedic.pkl.Q9zzzz", "devicedic.pkl.tmp-young1",
          "devicedic.pkl.damaged-20261217-101010", "devicedic.pkl", "userinfo.pkl.tmp-Ab12Cd",
          "devicedic.pkl.tmp-toolong"}) {
        std::ofstream(dir_ / name) << "x";
        // The "young1" file keeps the time of its creation just now; its name would fit, so only
        // its age protects it.
        if (std::string(name) != "devicedic.pkl.tmp-young1") fs::last_write_time(dir_ / name, old);
    }
    // Fits by name and, after the next line, by age, so what keeps it is being a folder and not a
    // file.
    fs::create_directory(dir_ / "devicedic.pkl.tmp-folder");
    fs::last_write_time(dir_ / "devicedic.pkl.tmp-folder", old);

    EXPECT_EQ(remove_stale_temporaries(target), 2u);
    EXPECT_THAT(names(), ::testing::UnorderedElementsAre(
                             "devicedic.pkl.tmp-young1", "devicedic.pkl.damaged-20261217-101010",
                             "devicedic.pkl", "userinfo.pkl.tmp-Ab12Cd",
                             "devicedic.pkl.tmp-toolong", "devicedic.pkl.tmp-folder"));
}

}  // namespace
}  // namespace kelvo
