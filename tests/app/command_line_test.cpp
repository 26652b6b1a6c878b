/*
 * Checks the command line parser and the help and version texts without starting the program. One
 * test runs a table of argument lists through the parser; the other searches the help text, so
 * that an option, setting or exit status dropped from it makes the test fail.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelvo {
namespace {

// Puts the program name in front as argv[0], so the cases list only what a user would type. The
// vector is a copy, which leaves the case's own list unchanged for the messages.
CommandLine parse(std::vector<const char*> args) {
    args.insert(args.begin(), "kelvosync");
    return parse_command_line(static_cast<int>(args.size()), args.data());
}

TEST(CommandLineTest, ActionsAndTheirArguments) {
    using A = CommandLine::Action;
    struct Case {
        std::vector<const char*> args;
        A action;
        bool json;
        std::string bundle;
    };
    // The table also fixes which option wins: --help beats an earlier --version, an unknown option
    // beats --help, and a --json before the unknown option still counts.
    const std::vector<Case> cases = {
        {{}, A::run, false, ""},
        {{"--json"}, A::run, true, ""},
        {{"--help"}, A::help, false, ""},
        {{"-h"}, A::help, false, ""},
        {{"--version"}, A::version, false, ""},
        {{"--version", "--help"}, A::help, false, ""},
        {{"--support-bundle", "out.tar.gz"}, A::support_bundle, false, "out.tar.gz"},
        {{"--support-bundle=b.tar.gz", "--json"}, A::support_bundle, true, "b.tar.gz"},
        // The value is taken as it is, even when it looks like an option.
        {{"--support-bundle", "--json"}, A::support_bundle, false, "--json"},
        {{"--json", "--bogus"}, A::usage_error, true, ""},
        {{"-v"}, A::usage_error, false, ""},
        {{"somefile"}, A::usage_error, false, ""},
        {{"--support-bundle"}, A::usage_error, false, ""},
        {{"--support-bundle="}, A::usage_error, false, ""},
        {{"--help", "--bogus"}, A::usage_error, false, ""},
    };
    for (const Case& c : cases) {
        std::string text;
        // The joined arguments tell which row failed, as the rows share the same checks.
        for (const char* arg : c.args) text += std::string(arg) + " ";
        const CommandLine line = parse(c.args);
        EXPECT_EQ(line.action, c.action) << text;
        EXPECT_EQ(line.json, c.json) << text;
        EXPECT_EQ(line.bundle_path, c.bundle) << text;
        // An error text has to be present for a usage error and absent for any other action.
        EXPECT_EQ(line.error.empty(), c.action != A::usage_error) << text;
    }
    EXPECT_EQ(parse({"--frobnicate"}).error, "unknown option '--frobnicate'");
}

TEST(CommandLineTest, HelpNamesEveryOptionSettingAndExitStatus) {
    const std::string help = help_text();
    for (const char* word :
         {"--json", "--support-bundle", "--help", "--version", "KELVOSYNC_SERVER_URL",
          "KELVOSYNC_S3_ENDPOINT", "KELVOSYNC_VIRTUAL_PORTS", "KELVOSYNC_ESPTOOL",
          "KELVOSYNC_DEVICE_REG_USER", "KELVOSYNC_DEVICE_REG_PASSWORD", "KELVOSYNC_SCREENSHOT",
          "XDG_STATE_HOME"})
        EXPECT_NE(help.find(word), std::string::npos) << word;
    // The number must open a line of the help, indented by two spaces and followed by two: status
    // 2 is searched as "\n  2  ", so a 2 inside other text does not count.
    for (int status :
         {kExitOk, kExitNoDataFolder, kExitUsage, kExitSecondInstance, kExitBundleFailed})
        EXPECT_NE(help.find("\n  " + std::to_string(status) + "  "), std::string::npos) << status;
    EXPECT_EQ(version_text(), "kelvosync 5.1.14\n");
}

}  // namespace
}  // namespace kelvo
