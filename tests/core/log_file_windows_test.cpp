// The log folder of a Windows desktop: the user's local application data.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/log_file.h"

namespace kelvo {
namespace {
namespace fs = std::filesystem;

// Sets or (value nullptr) removes a variable of the C runtime's environment.
void set_variable(const char* name, const char* value) {
    ::_putenv_s(name, value ? value : "");
}

TEST(LogFolderWindowsTest, LocalAppDataOrTheDefaultUnderTheProfile) {
    const char* saved_local = std::getenv("LOCALAPPDATA");
    const std::string local_copy = saved_local ? saved_local : "";
    const char* saved_profile = std::getenv("USERPROFILE");
    const std::string profile_copy = saved_profile ? saved_profile : "";
    set_variable("USERPROFILE", "C:\\Users\\coach");
    struct Case {
        const char* local;  // nullptr: unset
        fs::path folder;
    };
    const fs::path fallback = fs::path("C:\\Users\\coach") / "AppData" / "Local" / "kelvosync";
    for (const Case& c : {Case{"D:\\Station", fs::path("D:\\Station") / "kelvosync"},
                          Case{"relative\\state", fallback}, Case{nullptr, fallback}}) {
        set_variable("LOCALAPPDATA", c.local);
        EXPECT_EQ(log_folder(), c.folder) << (c.local ? c.local : "unset");
    }
    set_variable("LOCALAPPDATA", saved_local ? local_copy.c_str() : nullptr);
    set_variable("USERPROFILE", saved_profile ? profile_copy.c_str() : nullptr);
}

}  // namespace
}  // namespace kelvo
