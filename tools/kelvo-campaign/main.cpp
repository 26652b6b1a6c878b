// kelvo-campaign: the fault campaign. Runs the real kelvosync against kelvo-sim once per
// scenario file, breaks things at aimed moments and judges from the simulated world that no
// data was lost, nothing hung and no secret leaked. Prints a table; exits 1 on any violation.
#include <algorithm>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <regex>

#include "runner.h"
#include "scenario.h"

namespace fs = std::filesystem;
using namespace kelvo::campaign;

namespace {

void usage() {
    std::cerr << "usage: kelvo-campaign [--short] [--only REGEX] [--scenarios DIR] "
                 "[--kelvosync PROGRAM] [--kelvosync-offline PROGRAM] [--keep DIR] [--list] "
                 "[--verbose] [--allow-copies]\n";
}

// A run that did not pass but has no violation is MISSED, not FAIL; one_line then gives the first
// unfired entry as the reason, if there is one.
std::string result_of(const Outcome& o) {
    return o.passed ? "PASS" : o.violations.empty() ? "MISSED" : "FAIL";
}

// Violations win over unfired entries, and those over notes. Only the first violation is spelled
// out: with three, the line ends in " (+2)".
std::string one_line(const Outcome& o) {
    if (o.violations.empty() && !o.unfired.empty()) return o.unfired.front();
    if (!o.violations.empty()) {
        std::string text = o.violations.front();
        if (o.violations.size() > 1) text += " (+" + std::to_string(o.violations.size() - 1) + ")";
        return text;
    }
    std::string text;
    for (const auto& n : o.notes) text += (text.empty() ? "" : "; ") + n;
    return text.empty() ? "nothing to upload; no hang, no secret" : text;
}

}  // namespace

// Exits 0 when every scenario passed or for --list, 1 when at least one did not pass, and 2 when
// nothing was run: a bad argument, a load error or an empty selection.
int main(int argc, char** argv) {
    RunOptions options;
    // Set before the arguments are read, so that an option replaces its default; the preload has
    // no option.
    options.kelvosync = KELVOSYNC_EXECUTABLE;
    options.kelvosync_offline = KELVOSYNC_OFFLINE_EXECUTABLE;
    options.powercut_preload = KELVO_POWERCUT_PRELOAD;
    std::string dir = KELVO_CAMPAIGN_SCENARIOS;
    std::string only;
    bool short_only = false, list = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Captures i by reference, so the loop skips the value it took. Whatever follows is taken
        // as the value, even another option.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--short")
            short_only = true;
        else if (a == "--only")
            only = next();
        else if (a == "--scenarios")
            dir = next();
        else if (a == "--kelvosync")
            options.kelvosync = next();
        else if (a == "--kelvosync-offline")
            options.kelvosync_offline = next();
        else if (a == "--keep")
            options.keep = next();
        else if (a == "--list")
            list = true;
        else if (a == "--verbose")
            options.verbose = true;
        else if (a == "--allow-copies")
            options.exactly_once = false;
        else {
            usage();
            return 2;
        }
    }

    std::vector<Scenario> scenarios;
    try {
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().extension() == ".json") files.push_back(e.path());
        // Directory iteration has no defined order; sorting keeps the order of runs and table rows
        // the same each time.
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            for (Scenario& s : load_scenarios(f.string())) {
                if (short_only && !s.in_short) continue;
                // Searches anywhere in the name and adds to --short. A malformed pattern throws
                // here, inside the try, and ends in exit 2.
                if (!only.empty() && !std::regex_search(s.name, std::regex(only))) continue;
                scenarios.push_back(std::move(s));
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "kelvo-campaign: " << e.what() << "\n";
        return 2;
    }
    // Comes after the filters, so it shows what would run, and before the empty check, so an empty
    // list still exits 0.
    if (list) {
        for (const auto& s : scenarios)
            std::cout << s.name << "  [" << s.generation << "]  " << s.about << "\n";
        return 0;
    }
    // Without this, a filter that matches nothing would print an empty table and exit 0 like a
    // full pass.
    if (scenarios.empty()) {
        std::cerr << "kelvo-campaign: no scenario\n";
        return 2;
    }

    std::vector<Outcome> outcomes;
    for (const auto& s : scenarios) {
        // Progress goes to stderr, which leaves stdout to the table alone.
        std::cerr << "== " << s.name << " (" << s.about << ")\n";
        Outcome o = run_scenario(s, options);
        std::cerr << "   " << result_of(o) << " in " << std::fixed << std::setprecision(0)
                  << o.seconds << " s: " << one_line(o) << "\n";
        // Starts at 1 because one_line already showed the first violation.
        for (size_t i = 1; i < o.violations.size(); ++i)
            std::cerr << "   also: " << o.violations[i] << "\n";
        outcomes.push_back(std::move(o));
    }

    // 8 is the length of the heading "scenario", the least this column needs.
    size_t width = 8;
    for (const auto& o : outcomes) width = std::max(width, o.name.size());
    int failed = 0;
    std::cout << "\n"
              << std::left << std::setw(static_cast<int>(width)) << "scenario"
              << "  gen      result  time  reason\n";
    for (const auto& o : outcomes) {
        // Counts MISSED as well as FAIL.
        if (!o.passed) ++failed;
        // left and right persist on the stream while setw covers one item, so each row must set
        // left again after the right-aligned time.
        std::cout << std::left << std::setw(static_cast<int>(width)) << o.name << "  "
                  << std::setw(7) << o.generation << "  " << std::setw(6) << result_of(o) << "  "
                  << std::right << std::setw(4) << std::fixed << std::setprecision(0) << o.seconds
                  << "  " << one_line(o) << "\n";
    }
    // failed cannot exceed the number of outcomes, so the unsigned subtraction does not wrap: 12
    // outcomes with 2 failed give 10 passed.
    std::cout << "\n" << outcomes.size() - failed << " passed, " << failed << " failed\n";
    return failed ? 1 : 0;
}
