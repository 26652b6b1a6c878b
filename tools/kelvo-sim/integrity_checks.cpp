#include "integrity_checks.h"

namespace kelvo::sim {

std::uint8_t xor_check(std::string_view bytes) {
    std::uint8_t x = 0;
    for (char c : bytes) x ^= static_cast<std::uint8_t>(c);
    return x;
}

std::uint8_t sentence_checksum(std::string_view text) {
    return xor_check(text);
}

std::uint16_t crc16_xmodem(std::string_view data, std::uint16_t crc) {
    // Bit by bit: slower than a table, and a different way to the same answer than the
    // application's table-driven routine.
    for (char c : data) {
        crc = static_cast<std::uint16_t>(crc ^ (static_cast<std::uint8_t>(c) << 8));
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

}  // namespace kelvo::sim
