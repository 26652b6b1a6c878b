/*
 * Takes stock of permits and open chips by comparing each semaphore's size with what is free,
 * formats the result as one line, and can poll until nothing is held or time runs out.
 */
#include "engine/permits_at_exit.h"

#include <chrono>
#include <thread>

#include "engine/semaphores.h"
#include "serial/held_ftdi_chips.h"
#include "serial/serial_comm.h"

namespace kelvo {

std::vector<HeldPermit> permits_in_use() {
    std::vector<HeldPermit> held;
    std::vector<SemaphoreHandle> semaphores = engine_semaphores();
    semaphores.push_back(FTD2xxSemaphore());
    for (const SemaphoreHandle& s : semaphores) {
        // A semaphore of 4 with 3 available has 1 permit out.
        const int out = s->count() - s->available();
        if (out != 0) held.push_back({s->name(), out});
    }
    for (const auto& [serial, count] : ftdi_chips_held())
        held.push_back({"FTDI chip " + serial, count});
    return held;
}

std::string permits_at_exit_line(const std::vector<HeldPermit>& held) {
    int total = 0;
    std::string which;
    for (const HeldPermit& h : held) {
        total += h.count;
        which += (which.empty() ? "" : ", ") + h.what + " " + std::to_string(h.count);
    }
    std::string line = "Permits in use at exit: " + std::to_string(total);
    if (!which.empty()) line += " (" + which + ")";
    return line;
}

std::vector<HeldPermit> permits_in_use_after(double bound) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(bound);
    for (;;) {
        std::vector<HeldPermit> held = permits_in_use();
        // The count is taken before the time is checked, so a bound of 0 still gives one full
        // reading. With permits still out, the return can come slightly after the bound, because
        // the 20 ms pause is not shortened.
        if (held.empty() || std::chrono::steady_clock::now() >= until) return held;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace kelvo
