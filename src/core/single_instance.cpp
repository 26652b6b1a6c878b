#include "core/single_instance.h"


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

}  // namespace kelvo
