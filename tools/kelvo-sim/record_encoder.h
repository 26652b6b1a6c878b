#pragma once
// The second generation's binary records, written as the sensor writes them: frame "i",
// "b", record id, big-endian payload length, payload, XOR check byte. An encoder of our own,
// independent of the application's decoders, so that each checks the other.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvo::sim {

// One navigation solution with everything any record kind carries.
struct Fix {
    double utc = 0.0;  // UTC seconds
    int fixtype = 3;
    int flags = 1;
    int timeisvalid = 1;
    int numsv = 9;
    double lat = 0.0;
    double lon = 0.0;
    double hacc = 2.5;     // metres
    double speed = 0.0;    // metres per second
    double heading = 0.0;  // degrees
    std::uint32_t sacc = 300;
    double pdop = 1.4;
    std::uint16_t odo = 0;
    double accmag = 1.0;  // g
    int acc_lr_mg = 0;
    int acc_fb_mg = 0;
    int acc_ud_mg = 1000;
    std::uint32_t rtc = 0;                 // hundredths of a second
    std::array<std::uint32_t, 10> bins{};  // raw bin values (thousandths)
    std::uint16_t impcnt = 0;
    double impmax = 0.0;
};

// Record ids the encoder writes (67 is left out: its length is not settled).
extern const std::vector<int> kRecordIds;
// Frame size of a record id, or 0 for an id the encoder does not write.
int record_frame_size(int id);

// The whole frame of record `id` for the fix. Throws std::invalid_argument for unknown ids.
std::string encode_record(int id, const Fix& fix);
// Wraps a payload into a frame with its check byte.
std::string make_frame(int id, const std::string& payload);

// Tenths of a second since 1 January 00:00 UTC of the fix's year.
std::uint32_t deciseconds_of_year(double utc);

}  // namespace kelvo::sim
