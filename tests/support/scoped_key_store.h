#pragma once
// The program's persistent key store in a folder of the test's own for as long as this lives,
// so that what one test leaves there (issued names, remembered uploads) never reaches
// another test running at the same time or later.
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "core/global_pickle.h"
#include "temp_folder.h"

namespace kelvo::testing {

class ScopedKeyStore {
  public:
    ScopedKeyStore() {
        dir_ = make_temp_folder("kelvo-store-");
        if (dir_.empty()) throw std::runtime_error("cannot make a temporary folder");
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
