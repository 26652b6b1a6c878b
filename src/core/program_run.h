#pragma once
// Running an outside program as a child process: started directly from an argument list
// (never through a shell, so no argument is ever interpreted), its standard output and error
// read line by line as it runs, and killed together with whatever it started when it outlives
// its time limit or the calling thread is asked to stop. Each platform has one implementation
// (posix/, windows/).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelvo {

struct ProgramRun {
    std::filesystem::path program;  // an executable file (see find_program)
    std::vector<std::string> args;  // without the program name
    double time_limit = 60;         // real seconds; then the program and its children are killed
    std::function<void(const std::string& line)> on_line = {};  // each output line
    // Environment variables whose names begin with one of these are not passed on (our own
    // settings, which hold secrets the program has no business with).
    std::vector<std::string> withheld = {};
};

struct ProgramResult {
    bool started = false;
    bool timed_out = false;          // killed at the time limit
    std::optional<int> exit_status;  // when it exited on its own
    std::optional<int> signal;       // when a signal ended it (POSIX only)
    std::vector<std::string> lines;  // standard output and error, in order of arrival

    bool succeeded() const { return exit_status == 0; }
};

// Runs the program to its end (or its time limit). A stop request of the calling thread
// kills the program and passes on. Never throws for the program's own failures.
ProgramResult run_program(const ProgramRun& run);

// `name` itself when it names a folder too (holds a "/", or on Windows a "\" or a drive) and
// is an executable file; otherwise the first executable file of that name in the directories
// of PATH. On Windows a name without ".exe" is found with it as well. None when there is no
// such file.
std::optional<std::filesystem::path> find_program(const std::string& name);

}  // namespace kelvo
