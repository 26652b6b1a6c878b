#pragma once
// One running instance per machine, held through a lock file for the life of the object.
//
// "win": an existing lock file is deleted first (Windows refuses that while another instance
// holds the file open), then the file is created exclusively and kept open. Everywhere else:
// the file is opened for writing and locked with a non-blocking exclusive flock. flock locks
// belong to the open file, so a second SingleInstance in the same process conflicts too.
// The destructor releases the lock and deletes the file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/sandbox_path.h"

namespace kelvo {

// The lock could not be taken: the file cannot be used (for example another user's file in
// the shared temporary folder), which says nothing about another instance.
class SingleInstanceError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Another holder has the lock: this is a second instance.
class SingleInstanceHeld : public SingleInstanceError {
  public:
    using SingleInstanceError::SingleInstanceError;
};

// The default lock file's name for a program path: the path without extension, "/" and "\"
// turned into "-", ":" removed, then "-" and ".lock".
std::string default_lockfile_name(const std::string& programpath);
// The default lock file of this program: that name in the system temporary folder.
std::filesystem::path default_lockfile();

class SingleInstance {
  public:
    // Raises SingleInstanceHeld when another holder exists, SingleInstanceError when the file
    // cannot be used.
    explicit SingleInstance(std::optional<std::filesystem::path> lockfile = std::nullopt,
                            std::string platform = toolkitplatform());
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    const std::filesystem::path& lockfile() const { return lockfile_; }

  private:
    void take_exclusive_create();
    void take_advisory_lock();

    std::filesystem::path lockfile_;
    bool exclusive_create_;
    std::intptr_t handle_ = -1;  // a descriptor, or a handle value where handles are pointers
};

}  // namespace kelvo
