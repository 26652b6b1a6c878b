#pragma once
// The program's command line: what a user tries first (--help, --version), the station mode
// (--json) and the support bundle. Anything else is a usage error. Read before start-up
// touches anything: --help, --version and a usage error take no lock and open no window.
#include <string>

namespace kelvo {

// Exit statuses of kelvosync.
inline constexpr int kExitOk = 0;              // ended normally, also on SIGINT and SIGTERM
inline constexpr int kExitNoDataFolder = 1;    // the data folder cannot be made
inline constexpr int kExitUsage = 2;           // unknown option or missing argument
inline constexpr int kExitSecondInstance = 3;  // --json: another kelvosync holds the lock
inline constexpr int kExitBundleFailed = 4;    // --support-bundle: the archive was not written

struct CommandLine {
    enum class Action { run, help, version, support_bundle, usage_error };
    Action action = Action::run;
    bool json = false;        // --json: headless, JSON lines on standard output
    std::string bundle_path;  // --support-bundle FILE
    std::string error;        // what was wrong, for a usage error
};

CommandLine parse_command_line(int argc, const char* const* argv);

// One usage line and a pointer to --help (for standard error).
std::string usage_text();
// The options, the settings (KELVOSYNC_* variables), the files and the exit statuses.
std::string help_text();
// "kelvosync 5.1.14".
std::string version_text();

}  // namespace kelvo
