#pragma once
// A fresh folder of this user for one test, in the system temporary folder.
#include <filesystem>
#include <string>

#include "core/system_calls.h"

namespace kelvo::testing {

// prefix + six characters; empty when none could be made.
inline std::filesystem::path make_temp_folder(const std::string& prefix) {
    return sys::make_unique_folder(std::filesystem::temp_directory_path() / prefix);
}

}  // namespace kelvo::testing
