// The log folder of a POSIX desktop: the state folder of the XDG base directories.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <string>

#include "core/log_file.h"

namespace kelvo {
namespace {
namespace fs = std::filesystem;

TEST(LogFolderTest, StateHomeOrTheDefaultUnderHome) {
    // The values are copied because setenv may invalidate what getenv returned. Afterwards the
    // pointers only tell whether a variable was set at all.
    const char* saved_state = std::getenv("XDG_STATE_HOME");
    const std::string state_copy = saved_state ? saved_state : "";
    const char* saved_home = std::getenv("HOME");
    const std::string home_copy = saved_home ? saved_home : "";
    ::setenv("HOME", "/home/coach", 1);
    struct Case {
        const char* state;  // nullptr: unset
        const char* folder;
    };
    // Only an absolute path is taken from the variable, with kelvosync added to it. A relative or
    // empty value counts as unset and leads to .local/state under the home folder.
    for (const Case& c : {Case{"/var/station", "/var/station/kelvosync"},
                          Case{"relative/state", "/home/coach/.local/state/kelvosync"},
                          Case{"", "/home/coach/.local/state/kelvosync"},
                          Case{nullptr, "/home/coach/.local/state/kelvosync"}}) {
        if (c.state)
            ::setenv("XDG_STATE_HOME", c.state, 1);
        else
            ::unsetenv("XDG_STATE_HOME");
        EXPECT_EQ(log_folder(), fs::path(c.folder)) << (c.state ? c.state : "unset");
    }
    EXPECT_EQ(log_file_path().filename(), "kelvosync.log");
    // A variable that was unset is removed again, since an empty value would be a different
    // environment for later tests in this process.
    if (saved_state)
        ::setenv("XDG_STATE_HOME", state_copy.c_str(), 1);
    else
        ::unsetenv("XDG_STATE_HOME");
    if (saved_home)
        ::setenv("HOME", home_copy.c_str(), 1);
    else
        ::unsetenv("HOME");
}

}  // namespace
}  // namespace kelvo
