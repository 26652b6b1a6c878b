#pragma once
// Runs one scenario: world up, program started, faults applied at their moments, a round
// until the sensors settle, a plug-in for every sensor that still holds its data, every
// sensor unplugged (its row must go), the program stopped, then the judgement.
#include <string>
#include <vector>

#include "scenario.h"

namespace kelvo::campaign {

struct Outcome {
    std::string name;
    std::string generation;
    bool passed = false;
    std::vector<std::string> violations;
    std::vector<std::string> notes;
    // Actions whose moment never came: the scenario did not test what it says.
    std::vector<std::string> unfired;
    double seconds = 0;
};

struct RunOptions {
    std::string kelvosync;          // the program
    std::string kelvosync_offline;  // its offline build
    std::string powercut_preload;   // the preload of the power-cut scenarios
    std::string keep;               // folder for each scenario's program output, journals and world
    bool verbose = false;
    bool exactly_once = true;  // a second copy of a sensor's data is a violation
};

Outcome run_scenario(const Scenario& scenario, const RunOptions& options);

}  // namespace kelvo::campaign
