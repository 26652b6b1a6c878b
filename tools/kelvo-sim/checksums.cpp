/*
 * Computes two check values over all the bytes of a string, a CRC taken bit by bit from the top
 * and a plain XOR; both are 0 for an empty string.
 */
#include "checksums.h"

namespace kelvo::sim {

std::uint16_t crc16_xmodem(const std::string& data) {
    std::uint16_t crc = 0;
    for (unsigned char b : data) {
        crc ^= static_cast<std::uint16_t>(b << 8);
        for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : crc << 1;
    }
    return crc;
}

std::uint8_t xor_lrc(const std::string& data) {
    std::uint8_t lrc = 0;
    for (unsigned char b : data) lrc ^= b;
    return lrc;
}

}  // namespace kelvo::sim
