/*
 * Gives the device works shared ways to fail, sort link errors, escape regex text and test reply
 * codes.
 */
#include "devices/shared/work_helpers.h"

#include <regex>
#include <stdexcept>

#include "engine/link_errors.h"

namespace kelvo {

void fail(const std::string& text) {
    throw std::runtime_error(text);
}

void pass_link_loss(const std::exception& e) {
    // The bare throw rethrows the exception being handled; outside a catch block it would end the
    // program.
    if (is_link_loss(e)) throw;
    if (is_port_error(e)) raise_link_loss(e);
}

std::string regex_escape(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

bool is_2xx(const RequestResult& r) {
    return r.code && *r.code >= 200 && *r.code <= 299;
}

}  // namespace kelvo
