#include "app/port_access.h"

#include <unistd.h>
#include <cerrno>

#include "engine/link_errors.h"

namespace kelvo {

std::optional<std::string> port_permission_status(const std::string& portname) {
    // Serial ports of POSIX systems are files; names like COM7 are not.
    if (portname.empty() || portname.front() != '/') return std::nullopt;
    if (::access(portname.c_str(), R_OK | W_OK) == 0 || errno != EACCES) return std::nullopt;
    return std::string(kPortPermissionStatus);
}

}  // namespace kelvo
