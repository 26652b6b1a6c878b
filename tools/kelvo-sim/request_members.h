#pragma once
// Reading the members of a control request or world entry, with the range each may take.
#include <stdexcept>
#include <string>

#include "http_util.h"

namespace kelvo::sim {

// The member `name` as a number in [low, high]; `fallback` when it is left out.
template <typename T>
T bounded_number(const Json& request, const char* name, T fallback, T low, T high) {
    if (!request.contains(name)) return fallback;
    const Json& v = request[name];
    if (!v.is_number()) throw std::invalid_argument(std::string(name) + " must be a number");
    double d = v.get<double>();
    if (d < static_cast<double>(low) || d > static_cast<double>(high))
        throw std::invalid_argument(std::string(name) + " out of range");
    return static_cast<T>(d);
}

// The member `name` as a text that is not empty; empty when it is left out.
inline std::string nonempty_text(const Json& request, const char* name) {
    if (!request.contains(name)) return {};
    if (!request[name].is_string() || request[name].get<std::string>().empty())
        throw std::invalid_argument(std::string(name) + " must be a text");
    return request[name].get<std::string>();
}

}  // namespace kelvo::sim
