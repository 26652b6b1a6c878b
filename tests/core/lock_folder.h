#pragma once
// A test folder holding the single-instance lock file's place.
#include <gtest/gtest.h>

#include <filesystem>

#include "temp_folder.h"

namespace kelvo::testing {

class LockFolderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = make_temp_folder("lock-test-");
        ASSERT_FALSE(dir_.empty());
        lock_ = dir_ / "kelvosync.lock";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path dir_;
    std::filesystem::path lock_;
};

}  // namespace kelvo::testing
