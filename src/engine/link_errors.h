#pragma once
// Errors that mean a sensor's link is gone. The engine treats them apart from every other
// failure: they pass retries and end a state machine's run.
#include <exception>

namespace kelvo {

// SerialCommDisconnected: the sensor is gone.
bool is_link_loss(const std::exception& error);

// A port error of the serial library (a vanished or failing system port).
bool is_port_error(const std::exception& error);

// Raises SerialCommDisconnected carrying the port error's text.
[[noreturn]] void raise_link_loss(const std::exception& port_error);

}  // namespace kelvo
