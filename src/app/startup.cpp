/*
 * Turns platform names and paths into start-up decisions and applies them to the process. Deciding
 * and applying are separate calls: the result of stream_target is what redirect_standard_streams
 * takes, and the list from native_library_folders is what add_native_library_folders takes. The
 * applying calls change process-wide descriptors and environment variables, while the icon and
 * log-line functions only compute values. No state is kept here between calls; the instance lock
 * lives in the caller's holder.
 */
#include "app/startup.h"

#include <fcntl.h>
#include <unistd.h>
#include <cstdlib>

#include "core/logger.h"
#include "core/single_instance.h"

namespace kelvo {

namespace fs = std::filesystem;

StreamTarget stream_target(const std::string& sysplatform, bool frozen, bool devmode) {
    // This test comes first so that devmode keeps the console on every platform, even in a frozen
    // build.
    if (!frozen || devmode) return StreamTarget::Console;
    if (sysplatform == "win32") return StreamTarget::LogFile;
    if (sysplatform == "darwin") return StreamTarget::Discard;
    return StreamTarget::Console;
}

// Buffered text is flushed before the descriptors are swapped, so it still reaches the old
// destination. Both streams end up on one open file and share its offset, so neither overwrites
// the other's output.
void redirect_standard_streams(StreamTarget target, const fs::path& workdir) {
    if (target == StreamTarget::Console) return;
    int fd = -1;
    if (target == StreamTarget::LogFile)
        fd = ::open((workdir / "log.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Reached with fd still -1 for Discard, and also when the log file could not be opened.
    if (fd < 0) fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fflush(stdout);
    ::fflush(stderr);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
}

std::vector<fs::path> native_library_folders(const std::string& sysplatform, bool frozen,
                                             const fs::path& workdir, const fs::path& executable) {
    if (sysplatform == "win32")
        return {frozen ? workdir / "ftd2xx"
                       : workdir / "win" / "nsis_includes" / "ftdidriver" / "amd64"};
    if (sysplatform == "darwin") {
        // The ".." is joined as text and not resolved: "/A/MacOS/x" gives
        // "/A/MacOS/../Frameworks".
        const fs::path frameworks = executable.parent_path() / ".." / "Frameworks";
        return {frameworks, frameworks / "lib"};
    }
    return {};
}

void add_native_library_folders(const std::string& sysplatform,
                                const std::vector<fs::path>& folders) {
    // Libraries opened later by name are looked up along these variables.
    const char* variable = sysplatform == "win32"    ? "PATH"
                           : sysplatform == "darwin" ? "DYLD_LIBRARY_PATH"
                                                     : nullptr;
    if (!variable || folders.empty()) return;
    const char separator = sysplatform == "win32" ? ';' : ':';
    std::string value;
    // New folders go in front of the old value, so they are searched first: on darwin, folders a
    // and b with an old value "c" give "a:b:c".
    for (const auto& folder : folders) value += folder.string() + separator;
    if (const char* old = std::getenv(variable)) value += old;
    ::setenv(variable, value.c_str(), 1);
}

// If the SingleInstance constructor throws, emplace leaves holder empty, so holder has a value
// only when the lock was taken. On any other platform holder is left untouched and the default
// result is returned.
InstanceLock take_instance_lock(const std::string& sysplatform, const fs::path& datadir,
                                std::optional<SingleInstance>& holder) {
    InstanceLock lock;
    if (sysplatform == "win32") {
        lock.lockpath = datadir / "kelvosync.lock";
        try {
            holder.emplace(lock.lockpath, "win");
        } catch (const SingleInstanceHeld&) {
            lock.issingleton = false;
        } catch (const SingleInstanceError& e) {
            lock.error = e.what();
        }
        // Fails while this instance holds the file open, which is the point.
        std::error_code ignored;
        // The error_code overload reports a failed removal through its argument instead of
        // throwing, so start-up goes on.
        fs::remove(*lock.lockpath, ignored);
    } else if (sysplatform == "darwin" || sysplatform == "linux") {
        try {
            holder.emplace(std::nullopt, sysplatform == "darwin" ? "macosx" : "linux");
        } catch (const SingleInstanceHeld&) {
            lock.issingleton = false;
        } catch (const SingleInstanceError& e) {
            lock.error = e.what();
        }
    }
    return lock;
}

std::string window_icon(const std::string& toolkitplatform) {
    // These are toolkit ids, not the sysplatform values used above: "darwin" would fall through to
    // the .ico file.
    if (toolkitplatform == "macosx" || toolkitplatform == "ios") return "static/kelvosync.icns";
    return "static/kelvosync.ico";
}

std::string application_icon(const std::string& toolkitplatform) {
    if (toolkitplatform == "macosx" || toolkitplatform == "ios")
        return "static/kelvosync2_1024.png";
    return "static/kelvosync1_1024.png";
}

std::vector<std::string> startup_lines(const StartupFacts& facts) {
    std::vector<std::string> lines = {
        "==========START===========",       "PATH: " + facts.workdir,
        "VERSION " + facts.version,         std::string("ISFROZEN ") + bool_text(facts.frozen),
        "SYSPLATFORM:" + facts.sysplatform, "PLATFORM:" + facts.toolkitplatform,
    };
    if (facts.sandboxtemp) lines.push_back("SANDBOXTEMP:" + *facts.sandboxtemp);
    lines.push_back("ENVIRON PATH:");
    // Windows separates the entries with ";", the other systems with ":".
    const char separator = facts.sysplatform == "win32" ? ';' : ':';
    std::string::size_type from = 0;
    // The bound is <= so that an empty last entry still gets its line: "a:" gives "a" and then "",
    // and an empty path gives one empty line.
    while (from <= facts.environ_path.size()) {
        const auto at = facts.environ_path.find(separator, from);
        const auto to = at == std::string::npos ? facts.environ_path.size() : at;
        lines.push_back(facts.environ_path.substr(from, to - from));
        if (at == std::string::npos) break;
        from = at + 1;
    }
    lines.push_back("SYS PATH:");
    for (const auto& entry : facts.libpath) lines.push_back("\t" + entry);
    return lines;
}

}  // namespace kelvo
