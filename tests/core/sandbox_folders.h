#pragma once
// A test folder with the folders a data-folder rule looks at: a home, a working directory, the
// program's folder and the system's temporary folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/sandbox_path.h"
#include "temp_folder.h"

namespace kelvo::testing {

class SandboxFoldersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = make_temp_folder("sandbox-test-");
        ASSERT_FALSE(root_.empty());
        for (const char* dir : {"home", "work", "proc", "systmp"})
            std::filesystem::create_directory(root_ / dir);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    SandboxEnv env(const std::string& platform, const std::filesystem::path& workdir) const {
        return {platform, root_ / "home", workdir, root_ / "proc", root_ / "systmp", "1234"};
    }

    std::filesystem::path root_;
};

}  // namespace kelvo::testing
