// The POSIX side of the single-instance lock: the descriptor of the lock file.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/single_instance.h"

namespace kelvo {

namespace {

std::string reason(int error) {
    return std::strerror(error);
}

}  // namespace

void SingleInstance::take_exclusive_create() {
    // On Windows the delete fails while another instance keeps the file open; a file left by
    // an instance that died is removed here.
    if (::unlink(lockfile_.c_str()) != 0 && errno != ENOENT)
        throw SingleInstanceHeld("Lock file " + lockfile_.string() + " is held: " + reason(errno));
    handle_ = ::open(lockfile_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (handle_ < 0) {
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
    handle_ = ::open(lockfile_.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (handle_ < 0)
        throw SingleInstanceError("Cannot open lock file " + lockfile_.string() + ": " +
                                  reason(errno));
    if (::flock(handle_, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(handle_);
        handle_ = -1;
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
        ::close(handle_);
        ::unlink(lockfile_.c_str());
    } else {
        // Deleted while still locked: an instance starting from now on makes a fresh file
        // instead of locking this one.
        ::unlink(lockfile_.c_str());
        ::close(handle_);
    }
}

}  // namespace kelvo
