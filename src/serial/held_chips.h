#pragma once
// The FTDI chips this process holds through its own D2XX links. On Linux the kernel's serial
// driver lets go of a chip while we hold it, so its system port vanishes until we release it
// (and for a moment after, while the port enumerates again). Discovery asks here so that a
// sensor we are resetting or switching pins on is not taken for unplugged.
#include <string>

namespace kelvo {

// Marks a chip held by one more link; serials compare ignoring case.
void hold_chip(const std::string& ftdiserial);
// One link let go of it; the port is expected back within the grace time.
void release_chip(const std::string& ftdiserial);
// Held now, or released less than the grace time ago.
bool chip_is_held(const std::string& ftdiserial);

// Forgets every hold and sets the grace time after a release (tests).
void reset_held_chips(double grace_seconds = 2.0);

}  // namespace kelvo
