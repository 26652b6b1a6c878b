#pragma once
// What is still held when the program ends: permits of the process-wide semaphores (the
// five of the engine and the FTDI access semaphore) and FTDI chips held open. Once every
// worker has ended nothing may be held; a permit still out is a state that left without
// giving it back.
#include <string>
#include <vector>

namespace kelvo {

struct HeldPermit {
    std::string what;  // a semaphore's name, or "FTDI chip <serial>"
    int count = 0;
};

// Everything held now, semaphores first.
std::vector<HeldPermit> permits_in_use();

// "Permits in use at exit: 0", or the total followed by what holds them:
// "Permits in use at exit: 2 (KelvoSyncerUploadSemaphore 1, FTDI chip FT12AB 1)".
std::string permits_at_exit_line(const std::vector<HeldPermit>& held);

// Waits up to `bound` seconds for every permit to come back (workers asked to stop give theirs
// back as they unwind) and returns what is still held then.
std::vector<HeldPermit> permits_in_use_after(double bound);

}  // namespace kelvo
