#pragma once
// Twenty sensors of mixed generations plugged in at once against a paced world: each
// generation's road timed alone first, then the twenty together, against the bound the
// semaphores and the serial lines allow; the program's peak memory and CPU.
#include <string>

namespace kelvo::fleet {

struct TwentyOptions {
    std::string kelvosync;
    std::string platform = "offscreen";  // the program's Qt platform (xcb: in a window)
    int first = 7, second = 7, third = 6;
    double bound = 900;        // seconds for the twenty to be erased
    double idle_seconds = 30;  // CPU measured over this long once every row rests
};

int run_twenty(const TwentyOptions& options);

}  // namespace kelvo::fleet
