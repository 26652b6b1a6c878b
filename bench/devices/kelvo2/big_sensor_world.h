#pragma once
// The benches' one second-generation sensor: three records a second (about 38 bytes each) for
// `seconds`, recorded yesterday from 10:00.
#include <string>

#include "core/json.h"

namespace kelvo {

inline Json big_sensor_world(int seconds) {
    return Json::parse(R"({"sensors": [{"id": "big", "generation": 2, "ftdi": "zqk2BIG01",
        "serial": "2200999", "memory": {"generate": {"sessions": [{"start": {"days_ago": 1,
        "at_hour": 10}, "seconds": )" +
                       std::to_string(seconds) +
                       R"(, "kinds": {"16": 1, "32": 1, "64": 1}}], "seed": 3}}}]})");
}

}  // namespace kelvo
