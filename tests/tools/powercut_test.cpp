// The power-cut model: a program writes through the preload, some of it synced and some not,
// and is killed; the folder must come back as a machine that lost its page cache finds it.
#include "powercut_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "app_process.h"

namespace kelvo::campaign {
namespace {
namespace fs = std::filesystem;

class PowerCutTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("powercut-test-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(folder());
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path folder() const { return root_ / "work"; }
    void put(const std::string& name, const std::string& text) {
        std::ofstream(folder() / name) << text;
    }
    // Every file in the folder (recursively) with its content; folders as "/".
    std::map<std::string, std::string> files() const {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(folder())) {
            const std::string name = fs::relative(e.path(), folder()).generic_string();
            if (e.is_directory()) {
                out[name] = "/";
                continue;
            }
            std::ifstream in(e.path());
            std::stringstream text;
            text << in.rdbuf();
            out[name] = text.str();
        }
        return out;
    }
    // Runs the writer with steps under the preload until it is ready (or ends), then kills it.
    // Returns its exit status and whether it got to the end of its steps.
    std::pair<int, bool> run(PowerCutFolder& cut, const std::string& steps, long cut_at = 0,
                             const std::string& match = {}) {
        auto env = cut.environment(KELVO_POWERCUT_PRELOAD, cut_at, match);
        env["POWERCUT_STEPS"] = steps;
        AppProcess writer(POWERCUT_WRITER, folder().string(), env);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool ready = false;
        while (!ready && writer.running() && std::chrono::steady_clock::now() < deadline) {
            for (const auto& line : writer.lines()) ready = ready || line.text == "ready";
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        for (const auto& line : writer.lines()) ready = ready || line.text == "ready";
        writer.kill_now();
        return {writer.exit_status(), ready};
    }

    fs::path root_;
};

TEST_F(PowerCutTest, KeepsOnlyWhatASyncMadeDurable) {
    put("old.txt", "old");
    put("keep.txt", "keep0");
    put("gone.txt", "gone");
    put("moved.txt", "moved");
    PowerCutFolder cut(folder(), root_ / "state");
    const auto [status, ready] = run(cut,
                                     // Synced before the folder's last sync.
                                     "write a.txt one;fsync a.txt;"
                                     "write keep.txt.tmp new;fsync keep.txt.tmp;"
                                     "rename keep.txt.tmp keep.txt;"
                                     "write c.txt three;rename moved.txt renamed.txt;"
                                     "fsyncdir .;"
                                     // After it: nothing of the folder's names changes.
                                     "append a.txt more;write old.txt new;"
                                     "write b.txt two;fsync b.txt;unlink gone.txt;"
                                     "mkdir sub;write sub/s.txt x;fsync sub/s.txt;fsyncdir sub");
    ASSERT_TRUE(ready);
    EXPECT_EQ(status, 128 + 9);
    const auto report = cut.cut();
    const std::map<std::string, std::string> expected = {
        {"a.txt", "one"},          // the append after its sync is lost
        {"keep.txt", "new"},       // replaced by a synced file, renamed, folder synced
        {"c.txt", ""},             // its name is durable, its content never was
        {"renamed.txt", "moved"},  // a file of the start keeps its content under its new name
        {"old.txt", "old"},        // rewritten in place without a sync
        {"gone.txt", "gone"},      // removed without a sync of the folder
    };                             // b.txt and sub: synced inside, never named in the folder
    EXPECT_EQ(files(), expected);
    EXPECT_EQ(report.names, expected.size());
    EXPECT_EQ(report.undone, 6u);  // a, c and old.txt changed back; b, sub and sub/s.txt gone

    // The next run starts from there: a new unsynced write goes again, a synced one stays.
    const auto second = run(cut, "append a.txt again;write d.txt four;fsync d.txt;fsyncdir .");
    ASSERT_TRUE(second.second);
    cut.cut();
    auto after = expected;
    after["d.txt"] = "four";
    EXPECT_EQ(files(), after);
}

TEST_F(PowerCutTest, CutsItselfBeforeTheCountedOperation) {
    PowerCutFolder cut(folder(), root_ / "state");
    // The count starts at the first operation on a path with "x.txt": the sync of x.txt is 1,
    // the folder's sync 2, the rename would be 3.
    const auto [status, ready] = run(cut,
                                     "write y.txt a;fsync y.txt;"
                                     "write x.txt b;fsync x.txt;fsyncdir .;"
                                     "rename x.txt z.txt;write w.txt c",
                                     3, "x.txt");
    EXPECT_FALSE(ready);
    EXPECT_EQ(status, 128 + 9);
    cut.cut();
    EXPECT_EQ(files(), (std::map<std::string, std::string>{{"x.txt", "b"}, {"y.txt", "a"}}));
}

}  // namespace
}  // namespace kelvo::campaign
