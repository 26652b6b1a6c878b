/*
 * Sorts errors by their dynamic type, so derived classes count as their base, and turns port
 * errors into the link errors that the engine acts on.
 */
#include "engine/link_errors.h"

#include "serial/ftd2xx.h"
#include "serial/serial_errors.h"

namespace kelvo {

bool is_link_loss(const std::exception& error) {
    return dynamic_cast<const SerialCommDisconnected*>(&error) != nullptr;
}

bool is_port_error(const std::exception& error) {
    return dynamic_cast<const SerialPortError*>(&error) != nullptr;
}

void raise_link_loss(const std::exception& port_error) {
    // Tested first, or a refusal would end as a plain disconnect; the type thrown here still
    // yields the permission status when asked again.
    if (port_refusal_status(port_error)) throw SerialCommPermissionDenied(port_error.what());
    throw SerialCommDisconnected(port_error.what());
}

std::optional<std::string> port_refusal_status(const std::exception& error) {
    const auto* port = dynamic_cast<const SerialPortError*>(&error);
    if (dynamic_cast<const SerialCommPermissionDenied*>(&error) ||
        dynamic_cast<const Ftd2xxPermissionDenied*>(&error) ||
        (port && port->fault() == SerialPortFault::permission))
        return std::string(kPortPermissionStatus);
    return std::nullopt;
}

}  // namespace kelvo
