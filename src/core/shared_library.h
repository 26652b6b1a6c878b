#pragma once
// A library loaded at run time (a vendor's driver that may or may not be installed), and the
// functions it exports. Each platform has one implementation (posix/: dlopen, windows/:
// LoadLibraryW), chosen by the build.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvo {

class SharedLibraryError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class SharedLibrary {
  public:
    // The platform's file name of the library called stem: "ftd2xx.dll" on Windows,
    // "libftd2xx.dylib" on macOS, "libftd2xx.so" elsewhere. A bare file name is looked up in
    // the system's usual places.
    static std::string file_name(std::string_view stem);

    // Loads the library; throws SharedLibraryError naming the path and the system's reason.
    explicit SharedLibrary(const std::filesystem::path& path);
    ~SharedLibrary();
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    // The exported symbol called name; nullptr when the library has none.
    void* symbol(const char* name) const;

    // Points target at the exported function called name; throws SharedLibraryError naming
    // the function when the library lacks it.
    template <typename Function>
    void bind(Function*& target, const char* name) const {
        void* found = symbol(name);
        if (!found) throw SharedLibraryError(path_ + " lacks " + name);
        target = reinterpret_cast<Function*>(found);
    }

  private:
    std::string path_;
    void* handle_ = nullptr;
};

}  // namespace kelvo
