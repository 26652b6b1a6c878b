#pragma once
// Whether this user may open a sensor's serial port: a port that exists but cannot be opened
// for lack of permission gets a status that says so, instead of a row that never moves.
#include <optional>
#include <string>

namespace kelvo {

// The status for a port that the user may not open, or none (also when the port is missing
// or is no file path: the state machine reports those itself).
std::optional<std::string> port_permission_status(const std::string& portname);

}  // namespace kelvo
