#pragma once
#include <gtest/gtest.h>

namespace kelvo::testing {

// A sensor set to the server's time is behind the server by the fraction of a second that
// whole-second time commands cut off, and by the time the command took to reach it: up to
// two seconds on a loaded machine, never ahead.
inline ::testing::AssertionResult SetToServerTime(double sensor_offset, double server_offset) {
    if (sensor_offset <= server_offset + 0.25 && sensor_offset >= server_offset - 2.0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "sensor clock offset " << sensor_offset
                                         << " against the server's " << server_offset;
}

}  // namespace kelvo::testing
