#pragma once
// Checksums of the sensor protocols, as the sensors compute them.
// TODO(sim): switch to kelvo_formats' crc16/getlrc/CheckSumCalc once they are on main.
#include <cstdint>
#include <string>

namespace kelvo::sim {

// CRC-16/XMODEM (polynomial 0x1021, start 0): block transfers of the third generation.
std::uint16_t crc16_xmodem(const std::string& data);
// XOR of all bytes: the check byte of a binary record frame.
std::uint8_t xor_lrc(const std::string& data);

}  // namespace kelvo::sim
