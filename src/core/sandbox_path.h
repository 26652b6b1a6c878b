#pragma once
// The program's data and temporary directories, and the small process checks that start-up
// makes before it touches them (installed build, write access, administrator rights).
//
// Every input that differs between machines (platform, home, working directory, process
// temporary directory) is a field of SandboxEnv, so each platform's layout can be checked
// on any machine against folders a test chooses.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace kelvo {

// The UI toolkit's id of the platform this build runs on: "win", "macosx", "linux",
// "android" or "ios".
std::string toolkitplatform();

// This process's own temporary directory: a fresh, uniquely named folder (mode 0700) in the
// system temporary folder, made on first use and the same for the rest of the process.
const std::filesystem::path& process_temp_dir();

struct SandboxEnv {
    std::string platform;  // toolkit id
    std::filesystem::path home;
    std::filesystem::path workdir;
    // None: process_temp_dir(), made only when a layout needs it.
    std::optional<std::filesystem::path> processtemp;
    // The system temporary folder and this user's id, which name the data directory of last
    // resort. None and empty: the system's and this process's.
    std::optional<std::filesystem::path> systemtemp;
    std::string user;

    // This process: build platform, home folder, current working directory.
    static SandboxEnv current();
};

class SandboxPathError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The data directory, or with istemppath the temporary directory. Creates the directory
// and the folder it lies in (one level each, failures ignored) and raises SandboxPathError
// when the directory is still missing.
//
// Beside the working directory when its path is plain ASCII; otherwise one folder per user
// that stays the same from run to run (the key store and its upload ledger live there):
// ".kelvosync" in the home folder, or, when that path is not plain ASCII either,
// "kelvosync-" + user id in the system temporary folder. Except on Android (shared storage),
// the directories are made readable and writable by this user alone, and one that belongs to
// another user or that others may write into is refused with SandboxPathError.
std::string SandboxPath(const SandboxEnv& env, bool istemppath = false);
std::string SandboxPath(bool istemppath = false);

// Deletes every file directly inside the temporary directory. Sub-folders, files that
// cannot be deleted and a temporary directory that cannot be made are left as they are.
void cleanup(const SandboxEnv& env);
void cleanup();

// The absolute path of the running program's executable.
std::filesystem::path program_path();

// True when running as the installed build. The development tree is recognised by the
// build tree around the executable: any folder above it holding a CMakeCache.txt.
bool isFrozen(const std::filesystem::path& executable);
bool isFrozen();

// Whether the folder above workdir can be written: creates "../kelvosync_write_test.txt",
// writes "hello world", closes and deletes it. False on any failure.
bool filewritetest(const std::filesystem::path& workdir);
bool filewritetest();

// Windows: the shell's IsUserAnAdmin, false when the query fails. Elsewhere there is no such
// query and the answer is false.
bool is_admin();

}  // namespace kelvo
