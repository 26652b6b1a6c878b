// The Windows side of the core's system calls.
#include "core/system_calls.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#include <shlobj.h>

#include <cstdlib>
#include <random>
#include <string>

namespace kelvo::sys {
namespace fs = std::filesystem;

std::size_t write_descriptor(int fd, std::string_view text) {
    std::size_t written = 0;
    while (written < text.size()) {
        // _write takes an unsigned count; large texts go in pieces.
        const std::size_t piece = std::min<std::size_t>(text.size() - written, 1u << 30);
        const int n = ::_write(fd, text.data() + written, static_cast<unsigned>(piece));
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    return written;
}

int open_append_private(const fs::path& path) {
    // The file inherits the folder's access list; the folders the program uses lie in the
    // user's profile, which others cannot read.
    return ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT,
                    _S_IREAD | _S_IWRITE);
}

void close_descriptor(int fd) {
    ::_close(fd);
}

std::uintmax_t descriptor_size(int fd) {
    const __int64 size = ::_filelengthi64(fd);
    return size > 0 ? static_cast<std::uintmax_t>(size) : 0;
}

std::tm utc_calendar(std::time_t seconds) {
    std::tm utc{};
    ::gmtime_s(&utc, &seconds);
    return utc;
}

std::string toolkit_platform() {
    return "win";
}

std::string system_platform() {
    return "win32";
}

fs::path home_folder() {
    const wchar_t* profile = ::_wgetenv(L"USERPROFILE");
    return profile ? fs::path(profile) : fs::path();
}

fs::path state_folder() {
    const wchar_t* local = ::_wgetenv(L"LOCALAPPDATA");
    if (local && *local && fs::path(local).is_absolute()) return local;
    const fs::path home = home_folder();
    return (home.empty() ? fs::temp_directory_path() : home) / "AppData" / "Local";
}

std::string user_id() {
    const char* name = std::getenv("USERNAME");
    return name && *name ? name : "user";
}

fs::path make_unique_folder(const fs::path& prefix) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
    // Creating a folder that exists fails, so a clash tries another name.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::wstring name = prefix.wstring();
        for (int i = 0; i < 6; ++i) name.push_back(static_cast<wchar_t>(kLetters[pick(random)]));
        if (::CreateDirectoryW(name.c_str(), nullptr)) return fs::path(name);
        if (::GetLastError() != ERROR_ALREADY_EXISTS) return {};
    }
    return {};
}

fs::path executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return {};
        if (n < buffer.size()) return fs::path(buffer.substr(0, n));
        buffer.resize(buffer.size() * 2);  // truncated: ask again with more room
    }
}

bool is_admin() {
    return ::IsUserAnAdmin() != FALSE;
}

}  // namespace kelvo::sys
