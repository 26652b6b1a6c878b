// The POSIX side of the run-time library loader.
#include "core/shared_library.h"

#include <dlfcn.h>

namespace kelvo {

std::string SharedLibrary::file_name(std::string_view stem) {
#if defined(__APPLE__)
    return "lib" + std::string(stem) + ".dylib";
#else
    return "lib" + std::string(stem) + ".so";
#endif
}

// RTLD_NOW makes unresolved functions fail here rather than at their first call; RTLD_LOCAL keeps
// the library's symbols from serving later loads.
SharedLibrary::SharedLibrary(const std::filesystem::path& path)
    : path_(path.string()), handle_(::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (!handle_) {
        // dlerror clears its message when read, so it is called just once.
        const char* why = ::dlerror();
        throw SharedLibraryError(path_ + " could not be loaded" +
                                 (why ? std::string(": ") + why : std::string()));
    }
}

SharedLibrary::~SharedLibrary() {
    ::dlclose(handle_);
}

// The pointer is valid only while this object keeps the library loaded.
void* SharedLibrary::symbol(const char* name) const {
    return ::dlsym(handle_, name);
}

}  // namespace kelvo
