// A program for the power-cut preload's test: runs the steps in POWERCUT_STEPS (";"-separated,
// each "verb name [text]") with plain system calls in its working folder, prints "ready" and
// waits to be killed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

namespace {

// The caller picks the access mode because a folder cannot be opened for writing. Without O_CREAT
// a missing name fails instead of being created by the sync.
bool sync_path(const std::string& name, int flags) {
    const int fd = ::open(name.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

bool write_text(const std::string& name, const std::string& text, int mode) {
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | mode | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // A short write counts as a failure and is not retried.
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // The close comes first in the condition, so the descriptor is released even when the write
    // failed.
    return ::close(fd) == 0 && ok;
}

bool step(const std::string& line) {
    std::istringstream words(line);
    std::string verb, name, text;
    // Words end at whitespace, so the text cannot contain spaces; a missing one stays empty. For a
    // rename the third word is the new name.
    words >> verb >> name >> text;
    if (verb == "write") return write_text(name, text, O_TRUNC);
    if (verb == "append") return write_text(name, text, O_APPEND);
    if (verb == "fsync") return sync_path(name, O_WRONLY);
    if (verb == "fsyncdir") return sync_path(name, O_RDONLY | O_DIRECTORY);
    if (verb == "rename") return std::rename(name.c_str(), text.c_str()) == 0;
    if (verb == "unlink") return ::unlink(name.c_str()) == 0;
    if (verb == "mkdir") return ::mkdir(name.c_str(), 0755) == 0;
    return false;
}

}  // namespace

int main() {
    const char* steps = std::getenv("POWERCUT_STEPS");
    std::istringstream all(steps ? steps : "");
    // An empty step between two semicolons fails as an unknown verb; a single semicolon at the end
    // adds no step.
    for (std::string line; std::getline(all, line, ';');) {
        if (!step(line)) {
            std::printf("failed: %s\n", line.c_str());
            return 1;
        }
    }
    std::printf("ready\n");
    // Output to a pipe is buffered, and the endless wait below never reaches the flush at exit.
    std::fflush(stdout);
    for (;;) ::pause();
}
