#pragma once
// Errors that mean a sensor's link is gone. The engine treats them apart from every other
// failure: they pass retries and end a state machine's run.
#include <exception>
#include <optional>
#include <string>

namespace kelvo {

// SerialCommDisconnected: the sensor is gone.
bool is_link_loss(const std::exception& error);

// A port error of the serial library (a vanished or failing system port).
bool is_port_error(const std::exception& error);

// Raises SerialCommDisconnected carrying the port error's text (SerialCommPermissionDenied
// for a refused permission).
[[noreturn]] void raise_link_loss(const std::exception& port_error);

// The row's status when the error says that this user may not open the port or the chip
// (the sensor may well be plugged in): kPortPermissionStatus; none for any other error.
std::optional<std::string> port_refusal_status(const std::exception& error);

// What a row says while its port is refused for lack of permission, and how to get it: the
// README's udev rules, or membership of the group that owns serial ports.
inline constexpr const char* kPortPermissionStatus =
    "No Permission To Open The Port: Install The Udev Rules (README) Or Join Group dialout";

// Seconds a run that ended on such a refusal waits before the next run tries the port
// again: the row keeps the text meanwhile, and the worker does not spin.
inline constexpr double kPortRefusalPause = 5.0;

}  // namespace kelvo
