/*
 * Flushes C++ streams, then all C output streams, since quick_exit need not.
 */
#include "app/process_end.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace kelvo {

void end_process(int code) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::quick_exit(code);
}

}  // namespace kelvo
