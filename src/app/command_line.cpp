/*
 * Turns the arguments into one CommandLine and supplies the texts that go with it; printing and
 * exiting are left to the caller. The parser reads from left to right, notes what it finds, and
 * returns at the first error. It picks the action once the whole line has been read, so the order
 * of valid options does not decide it. The option names stand in the parser, in the usage line and
 * in the help text, so a new option has to be added to all three.
 */
#include "app/command_line.h"

#include <string_view>

#include "core/build_config.h"

namespace kelvo {

CommandLine parse_command_line(int argc, const char* const* argv) {
    CommandLine line;
    // Returns a copy of the line as read so far, so a --json found before the error stays set in
    // the result. An error also beats an earlier --help: "--help --bogus" ends as a usage error.
    auto fail = [&line](std::string error) {
        line.action = CommandLine::Action::usage_error;
        line.error = std::move(error);
        return line;
    };
    bool help = false;
    bool version = false;
    for (int i = 1; i < argc; ++i) {
        // A null entry is read as "", because a string_view must not be built from a null pointer;
        // it then ends as an unknown option.
        const std::string_view arg = argv[i] ? argv[i] : "";
        static constexpr std::string_view bundle = "--support-bundle";
        if (arg == "--help" || arg == "-h") {
            help = true;
        } else if (arg == "--version") {
            version = true;
        } else if (arg == "--json") {
            // A flag beside the action, not an action itself: it combines with a normal run as
            // well as with the others.
            line.json = true;
        } else if (arg == bundle || arg.substr(0, bundle.size() + 1) == "--support-bundle=") {
            std::string_view value;
            if (arg == bundle) {
                if (i + 1 >= argc || !argv[i + 1]) return fail("--support-bundle needs a FILE");
                // Takes the next argument whatever it looks like and steps over it:
                // "--support-bundle --json" names a file "--json" and leaves JSON mode off.
                value = argv[++i];
            } else {
                // The name has 16 characters, so the value starts at index 17, after the "=".
                // "--support-bundlex" fails the comparison above and is an unknown option.
                value = arg.substr(bundle.size() + 1);
            }
            // An empty path has to be refused, since further down an empty bundle_path means that
            // no bundle was asked for. If the option is repeated, the last path counts.
            if (value.empty()) return fail("--support-bundle needs a FILE");
            line.bundle_path = std::string(value);
        } else {
            return fail("unknown option '" + std::string(arg) + "'");
        }
    }
    // Asking for help wins over anything else on the line, as users expect.
    if (help)
        line.action = CommandLine::Action::help;
    else if (version)
        line.action = CommandLine::Action::version;
    else if (!line.bundle_path.empty())
        line.action = CommandLine::Action::support_bundle;
    // With none of these given, the action is still the default, run.
    return line;
}

std::string usage_text() {
    return "usage: kelvosync [--json] [--support-bundle FILE.tar.gz] [--help] [--version]\n"
           "Try 'kelvosync --help' for more.\n";
}

std::string version_text() {
    return std::string("kelvosync ") + kVersion + "\n";
}

// A raw string, so its line breaks and indentation are printed as they stand. The exit statuses
// listed here repeat the kExit constants in the header and must change with them.
std::string help_text() {
    return R"(usage: kelvosync [--json] [--support-bundle FILE.tar.gz] [--help] [--version]

Serves Kelvo sensors plugged in over USB, one row per sensor: downloads each sensor's data,
uploads it to S3, and clears the sensor only once the upload is acknowledged. Without a
display the window is drawn offscreen and the rows are printed.

Options:
  --json                  Without a window: one JSON object per line on standard output for
                          every row event ("row", "row-gone", "popup", "upgrade"); the log
                          goes to standard error. For stations and scripts (see the README).
  --support-bundle FILE   Write FILE (.tar.gz) for whoever helps you: the log files, version
                          and build settings, serial ports and sensors seen, remembered
                          uploads (no secrets) and the last row lines, then exit. Safe while
                          another kelvosync is syncing.
  --help                  Print this help and exit.
  --version               Print the version and exit.

Settings (environment variables):
  KELVOSYNC_SERVER_URL           stats server base address (default: the build's)
  KELVOSYNC_S3_ENDPOINT          S3 endpoint (default: Amazon S3)
  KELVOSYNC_VIRTUAL_PORTS        registry file of simulated ports (tests and demos)
  KELVOSYNC_ESPTOOL              WiFi-module flasher program (default: esptool)
  KELVOSYNC_DEVICE_REG_USER      device-registration account (factory inventory)
  KELVOSYNC_DEVICE_REG_PASSWORD  its password (never logged)
  KELVOSYNC_SCREENSHOT           where the offscreen window's screenshot goes
  XDG_STATE_HOME                 the log folder is $XDG_STATE_HOME/kelvosync

Files:
  ~/.local/state/kelvosync/kelvosync.log   the log, rotated by size (.1 to .3 older)
  .sandbox/ in the working directory        data folder (remembered uploads, stores)

Exit status:
  0  ended normally, also on SIGINT or SIGTERM
  1  the data folder cannot be made
  2  unknown option or missing argument
  3  --json: another kelvosync is already running
  4  --support-bundle: the bundle could not be written
)";
}

}  // namespace kelvo
