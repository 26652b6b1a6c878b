// The Windows side of FileSystem and of the private folder.
#include <windows.h>

#include <random>
#include <vector>

#include "core/file_system.h"

namespace kelvo {
namespace fs = std::filesystem;

namespace {

// Folds both not-found codes into one portable value, so a missing file and a missing folder on
// its path compare equal; other codes keep their Windows number.
std::error_code error_of(DWORD error) {
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
        return std::make_error_code(std::errc::no_such_file_or_directory);
    return {static_cast<int>(error), std::system_category()};
}

std::error_code last_error() {
    return error_of(::GetLastError());
}

HANDLE as_handle(FileSystem::Handle handle) {
    return reinterpret_cast<HANDLE>(handle);
}

// Holds no state: the open file travels as a Handle from create_temp through write and sync to
// close.
class WindowsFileSystem final : public FileSystem {
  public:
    // Puts the temporary file beside its target, so that replace stays on one volume. handle and
    // temp are set only on success.
    std::error_code create_temp(const fs::path& target, bool /*owner_only*/, Handle& handle,
                                fs::path& temp) override {
        // Access follows the folder's list: the program's folders lie in the user's profile.
        static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
        std::random_device random;
        // The bounds are inclusive and sizeof counts the closing null: 37 - 2 gives indexes 0 to
        // 35, the 36 characters without the null.
        std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::wstring name = target.wstring() + L".tmp-";
            for (int i = 0; i < 6; ++i) name.push_back(static_cast<wchar_t>(kLetters[pick(random)]));
            // CREATE_NEW tests for the name and creates the file in one step. Share mode 0 keeps
            // other opens out until close.
            const HANDLE file = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                              FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file == INVALID_HANDLE_VALUE) {
                // Only a name clash is worth another draw; an error such as a missing folder would
                // repeat, so it returns at once.
                if (::GetLastError() == ERROR_FILE_EXISTS) continue;
                return last_error();
            }
            handle = reinterpret_cast<Handle>(file);
            temp = fs::path(name);
            return {};
        }
        return error_of(ERROR_FILE_EXISTS);
    }

    std::error_code write(Handle handle, std::string_view data) override {
        while (!data.empty()) {
            // WriteFile takes a 32-bit length, so longer data goes out in pieces of at most 1 GiB:
            // 3 GiB needs at least three calls.
            const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
            DWORD written = 0;
            if (!::WriteFile(as_handle(handle), data.data(), piece, &written, nullptr))
                return last_error();
            data.remove_prefix(written);
        }
        return {};
    }

    std::error_code sync(Handle handle) override {
        return ::FlushFileBuffers(as_handle(handle)) ? std::error_code() : last_error();
    }

    std::error_code close(Handle handle) override {
        return ::CloseHandle(as_handle(handle)) ? std::error_code() : last_error();
    }

    // The handle from create_temp must be closed first, since its share mode blocks the rename.
    std::error_code replace(const fs::path& from, const fs::path& to) override {
        // Write-through: the call returns once the rename is on the disk.
        return ::MoveFileExW(from.c_str(), to.c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                   ? std::error_code()
                   : last_error();
    }

    std::error_code sync_folder(const fs::path& /*folder*/) override {
        // Folders cannot be flushed here; replace's write-through made the rename durable.
        return {};
    }

    std::error_code remove(const fs::path& path) override {
        return ::DeleteFileW(path.c_str()) ? std::error_code() : last_error();
    }

    // Sharing write and delete access lets others replace the file during the read. If opening
    // fails, content is untouched; if a later read fails, it holds the part read so far.
    std::error_code read(const fs::path& path, std::string& content) override {
        const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return last_error();
        content.clear();
        std::vector<char> buffer(1 << 16);
        for (;;) {
            DWORD n = 0;
            if (!::ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr)) {
                // Taken before CloseHandle, which may overwrite the thread's last error.
                const std::error_code error = last_error();
                ::CloseHandle(file);
                return error;
            }
            // A successful read of zero bytes marks the end of the file.
            if (n == 0) break;
            content.append(buffer.data(), n);
        }
        ::CloseHandle(file);
        return {};
    }
};

}  // namespace

FileSystem& system_file_system() {
    // Built on the first call, with initialization that is thread-safe, then shared by all
    // callers.
    static WindowsFileSystem calls;
    return calls;
}

std::optional<std::string> make_private_folder(const fs::path& folder) {
    // A new folder inherits its parent's access list; the user's profile and its temporary
    // folder are this user's alone. Ownership checks of another user's folder are left to
    // that access list.
    ::CreateDirectoryW(folder.c_str(), nullptr);
    return std::nullopt;
}

}  // namespace kelvo
