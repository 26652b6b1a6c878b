#include "core/sandbox_path.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <string_view>
#include <system_error>
#include <vector>

#if defined(_WIN32)
#include <shlobj.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

#include "core/file_system.h"

namespace kelvo {
namespace fs = std::filesystem;

namespace {

bool is_ascii(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

fs::path home_folder() {
#if defined(_WIN32)
    const char* profile = std::getenv("USERPROFILE");
    return profile ? fs::path(profile) : fs::path();
#else
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return {};
#endif
}

std::string user_id() {
#if defined(_WIN32)
    const char* name = std::getenv("USERNAME");
    return name ? name : "user";
#else
    return std::to_string(getuid());
#endif
}

fs::path make_process_temp_dir() {
    const fs::path pattern = fs::temp_directory_path() / "kelvosync-XXXXXX";
#if defined(_WIN32)
    // No mkdtemp: a random name; creating a folder that exists fails, so a clash retries.
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate =
            fs::temp_directory_path() / ("kelvosync-" + std::to_string(random()));
        std::error_code ec;
        if (fs::create_directory(candidate, ec)) return candidate;
    }
    throw SandboxPathError("Sandbox path '" + pattern.string() + "' does not exist");
#else
    std::string name = pattern.string();
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr)
        throw SandboxPathError("Sandbox path '" + name + "' does not exist");
    return fs::path(buffer.data());
#endif
}

struct Layout {
    fs::path data;
    fs::path temp;
};

Layout layout(const SandboxEnv& env) {
    const auto processtemp = [&env] {
        return env.processtemp ? *env.processtemp : process_temp_dir();
    };
    if (env.platform == "macosx" || env.platform == "ios") {
        return {env.home / "Documents" / ".KelvoSync", processtemp()};
    }
    if (env.platform == "android") {
        const fs::path data = fs::path("/sdcard") / ".KelvoSync";
        return {data, data};
    }
    // "win", "linux" and anything else: beside the working directory when its path is plain
    // ASCII, otherwise in one stable folder of this user (a fresh folder per run would forget
    // the upload ledger).
    const fs::path workdir = fs::absolute(env.workdir);
    fs::path data;
    if (is_ascii(workdir.string())) {
        data = workdir / ".sandbox";
    } else if (!env.home.empty() && is_ascii(fs::absolute(env.home).string())) {
        data = fs::absolute(env.home) / ".kelvosync";
    } else {
        const fs::path systemtemp = env.systemtemp ? *env.systemtemp : fs::temp_directory_path();
        data = systemtemp / ("kelvosync-" + (env.user.empty() ? user_id() : env.user));
    }
    return {data, data / "tmp"};
}

// Creates dir; where the data must be private, as this user's private folder.
void prepare(const fs::path& dir, bool private_folder) {
    if (!private_folder) {
        std::error_code ignored;
        fs::create_directory(dir, ignored);
        return;
    }
    std::error_code ec;
    const bool existed = fs::exists(dir, ec);
    if (const auto problem = make_private_folder(dir))
        throw SandboxPathError("Sandbox path '" + dir.string() + "' " + *problem +
                               ": it must belong to this user and be writable by no one else");
    // The upload ledger lives in this folder: a new folder's name must survive a power cut as
    // the ledger's own writes do. A failure here is left to those writes to meet.
    if (!existed && fs::is_directory(dir, ec)) file_system().sync_folder(dir.parent_path());
}

}  // namespace

std::string toolkitplatform() {
#if defined(_WIN32)
    return "win";
#elif defined(__ANDROID__)
    return "android";
#elif defined(__APPLE__) && defined(__ENVIRONMENT_IPHONE_OS_VERSION_MIN_REQUIRED__)
    return "ios";
#elif defined(__APPLE__)
    return "macosx";
#else
    return "linux";
#endif
}

const fs::path& process_temp_dir() {
    static const fs::path dir = make_process_temp_dir();
    return dir;
}

SandboxEnv SandboxEnv::current() {
    std::error_code ec;
    fs::path workdir = fs::current_path(ec);
    return {toolkitplatform(), home_folder(), workdir, std::nullopt, std::nullopt, user_id()};
}

std::string SandboxPath(const SandboxEnv& env, bool istemppath) {
    const Layout dirs = layout(env);
    const fs::path& path = istemppath ? dirs.temp : dirs.data;
    // Android keeps its data on shared storage, whose owner and modes are the system's.
    const bool private_folders = env.platform != "android";
    std::error_code ignored;
    if (path.parent_path() == dirs.data)
        prepare(dirs.data, private_folders);
    else
        fs::create_directory(path.parent_path(), ignored);
    prepare(path, private_folders);
    if (!fs::is_directory(path, ignored))
        throw SandboxPathError("Sandbox path '" + path.string() + "' does not exist");
    return path.string();
}

std::string SandboxPath(bool istemppath) {
    return SandboxPath(SandboxEnv::current(), istemppath);
}

void cleanup(const SandboxEnv& env) {
    fs::path temp;
    try {
        temp = SandboxPath(env, true);
    } catch (const std::exception&) {
        return;  // no temporary directory: nothing to clean
    }
    std::error_code ec;
    for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ignored;
        // symlink_status: a link to a folder is a file here and only the link goes.
        if (fs::is_directory(it->symlink_status(ignored))) continue;
        fs::remove(it->path(), ignored);
    }
}

void cleanup() {
    cleanup(SandboxEnv::current());
}

bool isFrozen(const fs::path& executable) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(executable, ec);
    if (ec) return true;
    for (fs::path dir = absolute.parent_path();; dir = dir.parent_path()) {
        if (fs::exists(dir / "CMakeCache.txt", ec)) return false;
        if (dir == dir.parent_path()) return true;
    }
}

fs::path program_path() {
    std::error_code ec;
#if defined(__linux__) || defined(__ANDROID__)
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) return self;
#endif
    // Without a way to ask the system, a program name in the working directory.
    return fs::absolute("kelvosync", ec);
}

bool isFrozen() {
    return isFrozen(program_path());
}

bool filewritetest(const fs::path& workdir) {
    const fs::path file = workdir / ".." / "kelvosync_write_test.txt";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out << "hello world";
        out.close();
        if (!out) return false;
    }
    std::error_code ec;
    return fs::remove(file, ec) && !ec;
}

bool filewritetest() {
    std::error_code ec;
    const fs::path workdir = fs::current_path(ec);
    return !ec && filewritetest(workdir);
}

bool is_admin() {
#if defined(_WIN32)
    return IsUserAnAdmin() != FALSE;
#else
    return false;
#endif
}

}  // namespace kelvo
