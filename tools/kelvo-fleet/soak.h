#pragma once
// The soak: sensors of every generation plugged and unplugged at random (seeded) for a
// while, the program's threads, open files and memory sampled all along, data safety judged
// at the end, and the program stopped with SIGTERM.
#include <string>

namespace kelvo::fleet {

struct SoakOptions {
    std::string kelvosync;
    std::string platform = "offscreen";  // the program's Qt platform (xcb: in a window)
    double seconds = 1800;
    unsigned seed = 1;
    double sample_every = 5;
    std::string csv = "soak.csv";
    bool pace = false;
    int per_generation = 2;  // first, second and third generation each; plus one gateway
};

// Prints the summary; returns 0 when the data is safe, the program ended cleanly and the
// curves are flat, 1 otherwise.
int run_soak(const SoakOptions& options);

}  // namespace kelvo::fleet
