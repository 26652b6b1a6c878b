/*
 * Chooses the FileSystem that calls go to: the one in the atomic pointer, or the platform's when
 * that is null. ScopedFileSystem saves the pointer it displaces and restores it when destroyed, so
 * nested scopes must end in reverse order.
 */
#include "core/file_system.h"

#include <atomic>
#include <system_error>

namespace kelvo {
namespace {
std::atomic<FileSystem*> replacement{nullptr};
}  // namespace

FileSystem& file_system() {
    FileSystem* chosen = replacement.load();
    return chosen ? *chosen : system_file_system();
}

std::string read_whole_file(const std::filesystem::path& path) {
    std::string content;
    if (const std::error_code error = file_system().read(path, content))
        throw std::system_error(error, "cannot read " + path.string());
    return content;
}

ScopedFileSystem::ScopedFileSystem(FileSystem& fs) : previous_(replacement.exchange(&fs)) {}

ScopedFileSystem::~ScopedFileSystem() {
    replacement.store(previous_);
}

}  // namespace kelvo
