// The Windows side of the run-time library loader.
#include "core/shared_library.h"

#include <windows.h>

#include <system_error>

// Callers declare the functions they look up with the C calling convention, which is the
// system's one on 64-bit Windows only; a 32-bit build would need __stdcall on each of them.
static_assert(sizeof(void*) == 8, "run-time loaded functions are declared for 64-bit Windows");

namespace kelvo {

std::string SharedLibrary::file_name(std::string_view stem) {
    return std::string(stem) + ".dll";
}

SharedLibrary::SharedLibrary(const std::filesystem::path& path)
    : path_(path.string()), handle_(::LoadLibraryW(path.c_str())) {
    if (!handle_) {
        const std::error_code why(static_cast<int>(::GetLastError()), std::system_category());
        throw SharedLibraryError(path_ + " could not be loaded: " + why.message());
    }
}

SharedLibrary::~SharedLibrary() {
    ::FreeLibrary(static_cast<HMODULE>(handle_));
}

void* SharedLibrary::symbol(const char* name) const {
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
}

}  // namespace kelvo
