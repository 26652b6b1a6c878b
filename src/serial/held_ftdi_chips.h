#pragma once
// The FTDI chips this process holds open through D2XX. Where the operating system's driver
// lets go of a chip that D2XX opens (Linux), the chip's system port vanishes from the port
// listing while it is held; discovery keeps such a sensor instead of taking it for unplugged.
#include <string>

namespace kelvo {

// Counted: two holds need two releases. Serials compare without regard to case.
void hold_ftdi_chip(const std::string& serial);
void release_ftdi_chip(const std::string& serial);
bool is_ftdi_chip_held(const std::string& serial);
// Forgets every hold (tests).
void reset_held_ftdi_chips();

}  // namespace kelvo
