#pragma once
// The program's persistent key store in a folder of the test's own for as long as this lives,
// so that what one test leaves there (issued names, remembered uploads) never reaches
// another test running at the same time or later.
#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

#include "core/global_pickle.h"

namespace kelvo::testing {

class ScopedKeyStore {
  public:
    ScopedKeyStore() {
        static std::atomic<int> counter{0};
        dir_ = std::filesystem::temp_directory_path() /
               ("kelvo-store-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(dir_);
        reset_GlobalPickle(dir_);
    }
    ~ScopedKeyStore() {
        reset_GlobalPickle();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    ScopedKeyStore(const ScopedKeyStore&) = delete;
    ScopedKeyStore& operator=(const ScopedKeyStore&) = delete;

    const std::filesystem::path& dir() const { return dir_; }

  private:
    std::filesystem::path dir_;
};

}  // namespace kelvo::testing
