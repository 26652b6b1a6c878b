/*
 * Computes an XOR over text and a table-driven CRC-16 over bytes, with both crc16 overloads
 * sharing one step.
 */
#include "formats/checksums.h"

namespace kelvo {

// "AB" gives 0x41 ^ 0x42 = 3, and empty text gives 0.
int CheckSumCalc(std::string_view text) {
    int sum = 0;
    for (const char c : text) sum ^= static_cast<unsigned char>(c);
    return sum;
}

namespace {

// The high byte XOR the new byte picks the table entry: crc 0 and byte 1 give 0x1021.
std::uint16_t crc16_step(std::uint16_t crc, std::uint8_t byte) {
    return static_cast<std::uint16_t>(((crc << 8) & 0xFF00) ^
                                      CRC16_XMODEM_TABLE[((crc >> 8) & 0xFF) ^ byte]);
}

}  // namespace

std::uint16_t crc16(std::string_view data, std::uint16_t crc) {
    for (const char c : data) crc = crc16_step(crc, static_cast<std::uint8_t>(c));
    return crc;
}

std::uint16_t crc16(std::span<const std::uint8_t> data, std::uint16_t crc) {
    for (const std::uint8_t b : data) crc = crc16_step(crc, b);
    return crc;
}

}  // namespace kelvo
