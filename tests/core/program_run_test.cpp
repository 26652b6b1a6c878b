// Starting programs on this system: arguments reach the program as they were given, its
// output comes back in lines, the time limit ends it, and withheld settings stay behind.
#include "core/program_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo {
namespace {
using ::testing::ElementsAre;

// Thirty seconds is far more than the quick modes of the child need, so a hang ends as a failed
// test and not as a stuck run. Tests that need another limit change it on the returned value.
ProgramRun child(std::vector<std::string> args) {
    return ProgramRun{.program = PROGRAM_RUN_CHILD, .args = std::move(args), .time_limit = 30};
}

TEST(ProgramRunTest, ArgumentsArriveUntouched) {
    // What a shell or the command-line parser of the other side would take apart.
    const std::vector<std::string> args = {
        "plain",        "two words", "",          "say \"hi\"", "trailing\\",
        "back\\\\slash", "\\\"",     "semi;colon", "$HOME",     "a\tb",
    };
    // The child takes argv[1] as its mode and prints from argv[2] on, so the mode goes in front
    // and has no counterpart in the expected lines.
    std::vector<std::string> with_mode = {"args"};
    with_mode.insert(with_mode.end(), args.begin(), args.end());
    const ProgramResult result = run_program(child(with_mode));
    ASSERT_TRUE(result.started);
    EXPECT_EQ(result.exit_status, 0);
    std::vector<std::string> expected;
    // The brackets make the empty argument visible: it must come back as "[]", not as a blank or
    // missing line.
    for (const std::string& arg : args) expected.push_back("[" + arg + "]");
    EXPECT_EQ(result.lines, expected);
}

TEST(ProgramRunTest, OutputComesInLinesAndTheExitStatusIsKept) {
    std::vector<std::string> seen;
    ProgramRun run = child({"exit", "3"});
    run.on_line = [&](const std::string& line) { seen.push_back(line); };
    const ProgramResult result = run_program(run);
    EXPECT_TRUE(result.started);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 3);
    EXPECT_FALSE(result.succeeded());
    // The child writes "working\rdone" and stops. A carriage return therefore ends a line just as
    // a newline does, and the last piece counts although nothing ends it.
    EXPECT_THAT(result.lines, ElementsAre("working", "done"));
    EXPECT_EQ(seen, result.lines);
}

TEST(ProgramRunTest, TheTimeLimitEndsTheProgram) {
    ProgramRun run = child({"sleep"});
    // The limit is in seconds. The child would sleep for ten minutes, so only the limit can end it
    // this soon.
    run.time_limit = 0.5;
    const ProgramResult result = run_program(run);
    EXPECT_TRUE(result.started);
    EXPECT_TRUE(result.timed_out);
    EXPECT_FALSE(result.exit_status);
    EXPECT_FALSE(result.succeeded());
}

TEST(ProgramRunTest, WithheldVariablesAreNotPassedOn) {
    // PATH is set wherever tests run.
    EXPECT_THAT(run_program(child({"env", "PATH"})).lines, ElementsAre(::testing::Ne("-")));
    ProgramRun run = child({"env", "PATH"});
    // "PAT" is just the beginning of PATH, yet PATH must be gone: an entry need not be the full
    // name of a variable. The entry that matches nothing does no harm.
    run.withheld = {"NOT_THIS", "PAT"};
    EXPECT_THAT(run_program(run).lines, ElementsAre("-"));
}

TEST(ProgramRunTest, AMissingProgramIsNotStartedAndSaysWhy) {
    // The folder is the child's own and exists, so the file alone is missing.
    const std::filesystem::path missing =
        std::filesystem::path(PROGRAM_RUN_CHILD).parent_path() / "no-such-program";
    const ProgramResult result = run_program(ProgramRun{.program = missing, .args = {}});
    EXPECT_FALSE(result.started);
    EXPECT_FALSE(result.succeeded());
    ASSERT_EQ(result.lines.size(), 1u);
    // rfind from position 0 is a test for a prefix. The reason after the colon is left open
    // because its wording depends on the system.
    EXPECT_EQ(result.lines[0].rfind(missing.string() + ": ", 0), 0u) << result.lines[0];

    EXPECT_FALSE(find_program(missing.string()));
    EXPECT_FALSE(find_program(""));
    EXPECT_EQ(find_program(PROGRAM_RUN_CHILD), std::filesystem::path(PROGRAM_RUN_CHILD));
}

}  // namespace
}  // namespace kelvo
