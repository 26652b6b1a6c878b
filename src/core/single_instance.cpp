#include "core/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelvo {
namespace fs = std::filesystem;

namespace {

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// The path without the extension of its last component; leading dots of a name are part of
// the name (".hidden" has no extension).
std::string without_extension(const std::string& path) {
    std::size_t name_start = 0;
    for (std::size_t i = 0; i < path.size(); ++i)
        if (is_separator(path[i])) name_start = i + 1;
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot < name_start) return path;
    for (std::size_t i = name_start; i < dot; ++i)
        if (path[i] != '.') return path.substr(0, dot);
    return path;
}

std::string reason(int error) {
    return std::strerror(error);
}

}  // namespace

std::string default_lockfile_name(const std::string& programpath) {
    std::string name;
    for (char c : without_extension(programpath)) {
        if (c == ':') continue;
        name.push_back(is_separator(c) ? '-' : c);
    }
    return name + "-" + ".lock";
}

fs::path default_lockfile() {
    return fs::temp_directory_path() / default_lockfile_name(program_path().string());
}

SingleInstance::SingleInstance(std::optional<fs::path> lockfile, std::string platform)
    : lockfile_(lockfile ? std::move(*lockfile) : default_lockfile()),
      exclusive_create_(platform == "win") {
    if (exclusive_create_)
        take_exclusive_create();
    else
        take_advisory_lock();
}

void SingleInstance::take_exclusive_create() {
    // On Windows the delete fails while another instance keeps the file open; a file left by
    // an instance that died is removed here.
    if (::unlink(lockfile_.c_str()) != 0 && errno != ENOENT)
        throw SingleInstanceHeld("Lock file " + lockfile_.string() + " is held: " + reason(errno));
    fd_ = ::open(lockfile_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        const int error = errno;
        // Made by another instance between the delete and the create.
        if (error == EEXIST)
            throw SingleInstanceHeld("Lock file " + lockfile_.string() +
                                     " is held: " + reason(error));
        throw SingleInstanceError("Cannot create lock file " + lockfile_.string() + ": " +
                                  reason(error));
    }
}

void SingleInstance::take_advisory_lock() {
    // No truncation and no symbolic links: the file lies in a folder every user can write to.
    // Close-on-exec keeps started programs from holding the lock after this process ends.
    fd_ = ::open(lockfile_.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0)
        throw SingleInstanceError("Cannot open lock file " + lockfile_.string() + ": " +
                                  reason(errno));
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd_);
        fd_ = -1;
        if (error == EWOULDBLOCK)
            throw SingleInstanceHeld("Lock file " + lockfile_.string() +
                                     " is held: " + reason(error));
        throw SingleInstanceError("Cannot lock lock file " + lockfile_.string() + ": " +
                                  reason(error));
    }
}

SingleInstance::~SingleInstance() {
    if (exclusive_create_) {
        // Windows cannot delete a file that is still open.
        ::close(fd_);
        ::unlink(lockfile_.c_str());
    } else {
        // Deleted while still locked: an instance starting from now on makes a fresh file
        // instead of locking this one.
        ::unlink(lockfile_.c_str());
        ::close(fd_);
    }
}

}  // namespace kelvo
