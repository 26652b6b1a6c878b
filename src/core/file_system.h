#pragma once
// The operating-system calls behind the files the program relies on: a file replaced whole and
// durably, a file read whole, a folder kept private. Each platform has one small implementation
// (file_system_posix.cpp); everything above it is portable. Tests put their own FileSystem in
// front of the platform's to make one chosen step fail (tests run as root, so file modes
// cannot make a call fail).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kelvo {

class FileSystem {
  public:
    using Handle = std::intptr_t;  // a descriptor, or a handle value where handles are pointers

    virtual ~FileSystem() = default;

    // A new empty file beside target, named target's file name + ".tmp-" + six characters,
    // open for writing. owner_only: readable and writable by the user alone; otherwise
    // readable by everyone.
    virtual std::error_code create_temp(const std::filesystem::path& target, bool owner_only,
                                        Handle& handle, std::filesystem::path& temp) = 0;
    // Writes all of data.
    virtual std::error_code write(Handle handle, std::string_view data) = 0;
    // Waits until what was written is on the storage device.
    virtual std::error_code sync(Handle handle) = 0;
    // The handle is gone whatever the answer.
    virtual std::error_code close(Handle handle) = 0;
    // Puts from in the place of to in one step: a reader sees the old file or the new one.
    virtual std::error_code replace(const std::filesystem::path& from,
                                    const std::filesystem::path& to) = 0;
    // Makes the folder's entries (a rename into it) durable.
    virtual std::error_code sync_folder(const std::filesystem::path& folder) = 0;
    virtual std::error_code remove(const std::filesystem::path& path) = 0;
    // The whole content of a file. A missing file answers std::errc::no_such_file_or_directory
    // and nothing else does.
    virtual std::error_code read(const std::filesystem::path& path, std::string& content) = 0;
};

// The platform's calls.
FileSystem& system_file_system();
// What the program uses: the platform's unless a test has put another in front.
FileSystem& file_system();

// The whole content of a file through file_system(); throws std::system_error naming the path
// when it cannot be read.
std::string read_whole_file(const std::filesystem::path& path);

// Routes every file operation of the process through another FileSystem while it lives.
// For tests; not nested across threads.
class ScopedFileSystem {
  public:
    explicit ScopedFileSystem(FileSystem& replacement);
    ~ScopedFileSystem();
    ScopedFileSystem(const ScopedFileSystem&) = delete;
    ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;

  private:
    FileSystem* previous_;
};

// Makes folder when it is missing, readable, writable and searchable by this user alone, and
// narrows an existing folder of this user to that. Returns why the folder cannot be used as
// the user's private folder: it belongs to another user, or others may write into it. None
// when it is fine or missing (creation failures are the caller's to notice).
std::optional<std::string> make_private_folder(const std::filesystem::path& folder);

}  // namespace kelvo
