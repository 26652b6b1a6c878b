// The POSIX side of FileSystem and of the private folder (Linux and macOS).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "core/file_system.h"

namespace kelvo {
namespace fs = std::filesystem;

namespace {

// Call this straight after the failing call, because any later system call may overwrite errno.
std::error_code last_error() {
    return {errno, std::generic_category()};
}

// The calls add up to a file replacement that survives a crash: create_temp beside the target,
// write, sync, close, replace, then sync_folder. Keeping that order is up to the caller; each call
// only reports its own failure.
class PosixFileSystem final : public FileSystem {
  public:
    std::error_code create_temp(const fs::path& target, bool owner_only, Handle& handle,
                                fs::path& temp) override {
        // The temporary file lies in the target's own folder because rename cannot cross file
        // systems. mkostemp overwrites the six X's in place, so name then holds the real path.
        std::string name = target.string() + ".tmp-XXXXXX";
        const int fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) return last_error();
        // mkostemp makes 0600 whatever the mask; a shared file gets its read bits explicitly.
        if (!owner_only && fchmod(fd, S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH) != 0) {
            // The error is saved before close and unlink, which may change errno.
            const std::error_code error = last_error();
            ::close(fd);
            ::unlink(name.c_str());
            return error;
        }
        // The outputs are set only on success; after a failure no temporary file is left for the
        // caller to remove.
        handle = fd;
        temp = name;
        return {};
    }

    std::error_code write(Handle handle, std::string_view data) override {
        // One write may take fewer bytes than offered: if 4 of 10 go out, the next round starts at
        // the fifth. Empty data succeeds without a call.
        while (!data.empty()) {
            const ssize_t n = ::write(static_cast<int>(handle), data.data(), data.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return last_error();
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }

    std::error_code sync(Handle handle) override {
        return ::fsync(static_cast<int>(handle)) == 0 ? std::error_code() : last_error();
    }

    std::error_code close(Handle handle) override {
        // No retry on EINTR: the descriptor is released either way on Linux.
        return ::close(static_cast<int>(handle)) == 0 ? std::error_code() : last_error();
    }

    std::error_code replace(const fs::path& from, const fs::path& to) override {
        // rename swaps the name in one step, so a reader opening the target finds either the old
        // file or the new one, whole.
        return std::rename(from.c_str(), to.c_str()) == 0 ? std::error_code() : last_error();
    }

    std::error_code sync_folder(const fs::path& folder) override {
        // A bare file name has an empty parent path, which open would reject; it means the current
        // folder.
        const fs::path where = folder.empty() ? fs::path(".") : folder;
        const int fd = ::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return last_error();
        const std::error_code error = ::fsync(fd) == 0 ? std::error_code() : last_error();
        ::close(fd);
        return error;
    }

    std::error_code remove(const fs::path& path) override {
        return ::unlink(path.c_str()) == 0 ? std::error_code() : last_error();
    }

    std::error_code read(const fs::path& path, std::string& content) override {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return last_error();
        // A failed open leaves content as it was, while a read that fails midway leaves the part
        // read so far.
        content.clear();
        std::vector<char> buffer(1 << 16);
        for (;;) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                const std::error_code error = last_error();
                ::close(fd);
                return error;
            }
            if (n == 0) break;
            content.append(buffer.data(), static_cast<std::size_t>(n));
        }
        ::close(fd);
        return {};
    }
};

std::string octal(mode_t mode) {
    // Three octal digits and the terminator fit: the mask drops the file type, so 040755 becomes
    // "755".
    char text[8];
    std::snprintf(text, sizeof text, "%03o", static_cast<unsigned>(mode & 0777));
    return text;
}

}  // namespace

FileSystem& system_file_system() {
    static PosixFileSystem calls;
    return calls;
}

// Returns the reason to refuse the folder. An empty result also covers a path that cannot be
// examined or is no folder, so it does not prove that the folder exists.
std::optional<std::string> make_private_folder(const fs::path& folder) {
    ::mkdir(folder.c_str(), S_IRWXU);  // the mask can only narrow 0700; an existing one stays
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
    if (info.st_uid != ::geteuid())
        return "belongs to another user (uid " + std::to_string(info.st_uid) + "), not to uid " +
               std::to_string(::geteuid());
    // Mode 0775 is refused for its group write bit; 0755 passes and is narrowed to 0700 below.
    if (info.st_mode & (S_IWGRP | S_IWOTH))
        return "can be written by other users (mode " + octal(info.st_mode) + ")";
    if ((info.st_mode & 0777) != S_IRWXU) ::chmod(folder.c_str(), S_IRWXU);
    return std::nullopt;
}

}  // namespace kelvo
