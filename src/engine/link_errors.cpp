#include "engine/link_errors.h"

#include "serial/serial_errors.h"

namespace kelvo {

bool is_link_loss(const std::exception& error) {
    return dynamic_cast<const SerialCommDisconnected*>(&error) != nullptr;
}

bool is_port_error(const std::exception& error) {
    return dynamic_cast<const SerialPortError*>(&error) != nullptr;
}

void raise_link_loss(const std::exception& port_error) {
    throw SerialCommDisconnected(port_error.what());
}

}  // namespace kelvo
