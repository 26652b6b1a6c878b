#include "engine/link_errors.h"

#include <stdexcept>

namespace kelvo {

// The serial transport's error types are recognised here once it is part of the build.
bool is_link_loss(const std::exception&) { return false; }

bool is_port_error(const std::exception&) { return false; }

void raise_link_loss(const std::exception& port_error) { throw std::runtime_error(port_error.what()); }

}  // namespace kelvo
