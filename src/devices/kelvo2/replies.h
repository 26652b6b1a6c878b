#pragma once
// Reading the second-generation sensor's identification and status keys; the readers all
// generations share are in devices/shared/sensor_readers.h.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devices/shared/sensor_readers.h"

namespace kelvo::kelvo2 {

struct VerReply {
    std::string serial;
    int bootloadver = 0;
    int appsha = 0;
    int fw2appsha = 0;
    bool inbootloader = false;
};

// The identification reply; none when it lacks any of its four fields.
std::optional<VerReply> parse_ver_reply(std::string_view reply);

// The 26 status keys, in the order they are read.
const std::vector<std::string>& kelvo2_status_keys();

}  // namespace kelvo::kelvo2
