// The Windows side of the single-instance lock: a handle of the lock file, shared with no one
// ("win") or locked with LockFileEx.
#include <windows.h>

#include <system_error>

#include "core/single_instance.h"

namespace kelvo {

namespace {

std::string reason(DWORD error) {
    return std::system_category().message(static_cast<int>(error));
}

HANDLE as_handle(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

void SingleInstance::take_exclusive_create() {
    // The delete fails while another instance keeps the file open; a file left by an
    // instance that died is removed here.
    if (!::DeleteFileW(lockfile_.c_str())) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_NOT_FOUND)
            throw SingleInstanceHeld("Lock file " + lockfile_.string() + " is held: " + reason(error));
    }
    // Shared with no one and not inherited by started programs.
    const HANDLE file = ::CreateFileW(lockfile_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        // Made by another instance between the delete and the create.
        if (error == ERROR_FILE_EXISTS || error == ERROR_SHARING_VIOLATION)
            throw SingleInstanceHeld("Lock file " + lockfile_.string() + " is held: " + reason(error));
        throw SingleInstanceError("Cannot create lock file " + lockfile_.string() + ": " +
                                  reason(error));
    }
    handle_ = reinterpret_cast<std::intptr_t>(file);
}

void SingleInstance::take_advisory_lock() {
    // Shared for deletion too: the destructor deletes the file before closing it, as on POSIX.
    const HANDLE file = ::CreateFileW(lockfile_.c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw SingleInstanceError("Cannot open lock file " + lockfile_.string() + ": " +
                                  reason(::GetLastError()));
    OVERLAPPED whole{};
    if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                      MAXDWORD, &whole)) {
        const DWORD error = ::GetLastError();
        ::CloseHandle(file);
        if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING)
            throw SingleInstanceHeld("Lock file " + lockfile_.string() + " is held: " + reason(error));
        throw SingleInstanceError("Cannot lock lock file " + lockfile_.string() + ": " +
                                  reason(error));
    }
    handle_ = reinterpret_cast<std::intptr_t>(file);
}

SingleInstance::~SingleInstance() {
    if (exclusive_create_) {
        // A file still open cannot be deleted.
        ::CloseHandle(as_handle(handle_));
        ::DeleteFileW(lockfile_.c_str());
    } else {
        ::DeleteFileW(lockfile_.c_str());
        ::CloseHandle(as_handle(handle_));
    }
}

}  // namespace kelvo
