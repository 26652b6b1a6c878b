/*
 * Replaces files so that a reader finds either the old content or the complete new one, and cleans
 * up what interrupted writes leave behind. The writing and flushing steps go through the
 * FileSystem object, and their order carries the guarantee: content reaches the disk before the
 * rename, and the folder is flushed after it. Folders are created from the outside in by the same
 * principle.
 */
#include "core/durable_file.h"

#include <cctype>
#include <string>
#include <vector>

#include "core/file_system.h"

namespace kelvo {
namespace fs = std::filesystem;

namespace {

// file name + ".tmp-" + six characters, or (written by earlier versions) + "." + six.
bool is_temporary_of(const std::string& name, const std::string& target) {
    if (name.size() <= target.size() || name.compare(0, target.size(), target) != 0) return false;
    std::string_view rest = std::string_view(name).substr(target.size());
    // The longer prefix must be tried first, as it begins with a dot too: ".tmp-Ab12Cd" would
    // otherwise leave ten characters and be refused.
    if (rest.rfind(".tmp-", 0) == 0)
        rest.remove_prefix(5);
    else if (rest.rfind('.', 0) == 0)
        rest.remove_prefix(1);
    else
        return false;
    if (rest.size() != 6) return false;
    for (const char c : rest)
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace

void write_file_durably(const fs::path& path, std::string_view content,
                        const DurableWriteOptions& options) {
    FileSystem& calls = file_system();
    // Only throws and cleans up nothing, so it serves the steps where no temporary file exists:
    // before its creation and after the rename.
    const auto fail = [&](const std::string& step, const std::error_code& error) {
        throw DurableFileError("cannot " + step + " " + path.string() + ": " + error.message());
    };
    FileSystem::Handle handle = 0;
    fs::path temp;
    if (const auto error = calls.create_temp(path, options.owner_only, handle, temp))
        fail("create a new file for", error);
    bool open = true;
    // Cleans up before it throws, and reports the step that failed rather than any trouble in the
    // cleanup.
    const auto abandon = [&](const std::string& step, const std::error_code& error) {
        if (open) calls.close(handle);
        calls.remove(temp);
        fail(step, error);
    };
    if (const auto error = calls.write(handle, content)) abandon("write", error);
    // Must come before the rename, or a power cut could leave the target's name on content that
    // never reached the disk.
    if (const auto error = calls.sync(handle)) abandon("flush", error);
    // Cleared before the close, so that a failing close doesn't make abandon close the same handle
    // again.
    open = false;
    // A failing close can mean lost writes (network file systems report them only here).
    if (const auto error = calls.close(handle)) abandon("close", error);
    if (const auto error = calls.replace(temp, path)) abandon("replace", error);
    // The content is in place now, but a power cut may still undo the rename: the caller must
    // not act as if it were safe.
    if (const auto error = calls.sync_folder(path.parent_path()))
        fail("flush the folder of", error);
}

void create_folders_durably(const fs::path& folder) {
    FileSystem& calls = file_system();
    std::vector<fs::path> missing;  // innermost first
    std::error_code ec;
    // Climbs until a folder exists, the path runs out, or the root is reached, which is its own
    // parent. For a/b/c with only a present, it collects a/b/c and then a/b.
    for (fs::path p = folder; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // A folder that another process made in the meantime is no error here, and its parent is
        // flushed all the same.
        fs::create_directory(*it, ec);
        if (ec)
            throw DurableFileError("cannot create the folder " + it->string() + ": " +
                                   ec.message());
        if (const auto error = calls.sync_folder(it->parent_path()))
            throw DurableFileError("cannot flush the folder of " + it->string() + ": " +
                                   error.message());
    }
}

std::size_t remove_stale_temporaries(const fs::path& target, std::chrono::seconds min_age) {
    // A bare file name has no parent path, and an empty path can't be listed.
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    const std::string name = target.filename().string();
    const auto now = fs::file_time_type::clock::now();
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        // Kept apart from ec, which the loop tests: trouble with one file skips that file, while
        // trouble with the listing ends the loop and returns the count so far.
        std::error_code ignored;
        if (!is_temporary_of(it->path().filename().string(), name)) continue;
        if (!it->is_regular_file(ignored)) continue;
        const auto written = fs::last_write_time(it->path(), ignored);
        if (ignored || now - written < min_age) continue;
        if (fs::remove(it->path(), ignored)) ++removed;
    }
    return removed;
}

}  // namespace kelvo
