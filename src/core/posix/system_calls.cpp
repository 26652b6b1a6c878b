// The POSIX side of the core's system calls (Linux, macOS, Android).
#include "core/system_calls.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kelvo::sys {
namespace fs = std::filesystem;

// A result below text.size() means that writing failed partway; errors are not reported in any
// other way. Interrupted calls are repeated.
std::size_t write_descriptor(int fd, std::string_view text) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    return written;
}

// O_APPEND makes each write land at the current end of the file, even with several writers. The
// mode counts only when the file is created.
int open_append_private(const fs::path& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

void close_descriptor(int fd) {
    ::close(fd);
}

// A failed query gives 0, the same as an empty file.
std::uintmax_t descriptor_size(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
}

// gmtime_r fills our own struct, where gmtime would share one buffer among threads.
std::tm utc_calendar(std::time_t seconds) {
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    return utc;
}

// The iOS test must precede the plain Apple one, which would match there too.
std::string toolkit_platform() {
#if defined(__ANDROID__)
    return "android";
#elif defined(__APPLE__) && defined(__ENVIRONMENT_IPHONE_OS_VERSION_MIN_REQUIRED__)
    return "ios";
#elif defined(__APPLE__)
    return "macosx";
#else
    return "linux";
#endif
}

std::string system_platform() {
#if defined(__APPLE__)
    return "darwin";
#else
    return "linux";
#endif
}

// An empty HOME counts as unset; the user database is asked next, and an empty path means that
// neither knew.
fs::path home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return {};
}

fs::path state_folder() {
    const char* state = std::getenv("XDG_STATE_HOME");
    // A relative path is ignored, as it would shift with the working directory.
    if (state && *state && fs::path(state).is_absolute()) return state;
    const char* home = std::getenv("HOME");
    const fs::path base = home && *home ? fs::path(home) : fs::temp_directory_path();
    return base / ".local" / "state";
}

std::string user_id() {
    return std::to_string(getuid());
}

fs::path make_unique_folder(const fs::path& prefix) {
    std::string name = prefix.string() + "XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable buffer with its own terminator.
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) return {};  // mkdtemp makes it 0700
    return fs::path(buffer.data());
}

fs::path executable_path() {
#if defined(__linux__) || defined(__ANDROID__)
    std::error_code ec;
    // The link names the file of the running process; if it cannot be read, the result is an empty
    // path.
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) return self;
#endif
    return {};
}

bool is_admin() {
    return false;
}

}  // namespace kelvo::sys
