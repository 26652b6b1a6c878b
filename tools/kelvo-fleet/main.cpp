// kelvo-fleet: on-demand measurements of the real kelvosync against kelvo-sim with many
// sensors: "twenty" (twenty sensors of mixed generations plugged in at once, paced: wall time
// against the bound, peak memory, CPU) and "soak" (sensors plugged and unplugged at random
// for a while: threads, open files and memory sampled, data safety judged).
#include <cstdlib>
#include <iostream>
#include <string>

#include "soak.h"
#include "twenty.h"

using namespace kelvo::fleet;

namespace {

void usage() {
    std::cerr << "usage: kelvo-fleet twenty [--kelvosync PROGRAM] [--platform NAME]\n"
                 "       kelvo-fleet soak [--minutes M] [--seed N] [--sample-every S] "
                 "[--csv FILE] [--pace] [--kelvosync PROGRAM] [--platform NAME]\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        usage();
        return 2;
    }
    const std::string mode = argv[1];
    TwentyOptions twenty{.kelvosync = KELVOSYNC_EXECUTABLE};
    SoakOptions soak{.kelvosync = KELVOSYNC_EXECUTABLE};
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        try {
            if (a == "--kelvosync")
                twenty.kelvosync = soak.kelvosync = next();
            else if (a == "--minutes")
                soak.seconds = std::stod(next()) * 60;
            else if (a == "--seed")
                soak.seed = static_cast<unsigned>(std::stoul(next()));
            else if (a == "--sample-every")
                soak.sample_every = std::stod(next());
            else if (a == "--csv")
                soak.csv = next();
            else if (a == "--platform")
                twenty.platform = soak.platform = next();
            else if (a == "--pace")
                soak.pace = true;
            else {
                usage();
                return 2;
            }
        } catch (const std::exception&) {
            usage();
            return 2;
        }
    }
    try {
        if (mode == "twenty") return run_twenty(twenty);
        if (mode == "soak") return run_soak(soak);
    } catch (const std::exception& e) {
        std::cerr << "kelvo-fleet: " << e.what() << "\n";
        return 1;
    }
    usage();
    return 2;
}
