#pragma once
// The FTDI chips this process holds open through D2XX. Where the operating system's driver
// lets go of a chip that D2XX opens (Linux), the chip's system port vanishes from the port
// listing while it is held; discovery keeps such a sensor instead of taking it for unplugged.
#include <string>
#include <utility>
#include <vector>

namespace kelvo {

// Counted: two holds need two releases. Serials compare without regard to case.
void hold_ftdi_chip(const std::string& serial);
// reattaching: the chip was open and its driver now attaches again (the release grace
// applies); false after an open that failed, when the chip was never ours.
void release_ftdi_chip(const std::string& serial, bool reattaching = true);
// Held, or let go of less than the release grace ago: after the last release the driver needs
// a moment to attach again before the port is listed.
bool is_ftdi_chip_held(const std::string& serial);

// How many holds are out now, grace aside (tests: a link that never let go).
int ftdi_chip_holds(const std::string& serial);
// Every chip with holds out now (serial in lower case, holds), grace aside.
std::vector<std::pair<std::string, int>> ftdi_chips_held();

inline constexpr double kFtdiReleaseGrace = 2.0;  // seconds
void set_ftdi_release_grace(double seconds);

// Forgets every hold and restores the release grace (tests).
void reset_held_ftdi_chips();

}  // namespace kelvo
