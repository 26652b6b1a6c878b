#pragma once
// Every file the program relies on is written through write_file_durably: a new file beside
// the target, written, flushed to the device, closed with its answer checked, renamed over the
// target, and the folder flushed so that the rename itself survives a power cut. A caller that
// gets no error knows the content is on disk; on any error the old file (if any) is still in
// place and the new one is gone.
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace kelvo {

struct DurableFileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct DurableWriteOptions {
    // Readable and writable by the user alone; otherwise readable by everyone.
    bool owner_only = true;
};

// Raises DurableFileError naming the step and the file when any step fails.
void write_file_durably(const std::filesystem::path& path, std::string_view content,
                        const DurableWriteOptions& options = {});

// Creates folder and any missing folder above it, each made durable in its parent (a new
// folder's name is part of its parent, and is lost with it in a power cut until the parent is
// flushed). Raises DurableFileError naming the folder when a step fails.
void create_folders_durably(const std::filesystem::path& folder);

// Removes the new files that writes of target left behind when their process ended between
// creating and renaming them, once they are older than min_age (a younger one may be another
// process's write in progress). Returns how many went; failures are left as they are.
std::size_t remove_stale_temporaries(const std::filesystem::path& target,
                                     std::chrono::seconds min_age = std::chrono::minutes(10));

}  // namespace kelvo
