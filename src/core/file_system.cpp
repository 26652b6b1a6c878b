#include "core/file_system.h"

#include <atomic>

namespace kelvo {
namespace {
std::atomic<FileSystem*> replacement{nullptr};
}  // namespace

FileSystem& file_system() {
    FileSystem* chosen = replacement.load();
    return chosen ? *chosen : system_file_system();
}

ScopedFileSystem::ScopedFileSystem(FileSystem& fs) : previous_(replacement.exchange(&fs)) {}

ScopedFileSystem::~ScopedFileSystem() {
    replacement.store(previous_);
}

}  // namespace kelvo
