#pragma once
// The two small checksums used beside the record frame: the XOR checksum of a text line
// (first-generation sentences) and CRC-16/XMODEM (block transfers of the later generations).
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace kelvo {

// XOR of the character codes of text (the NMEA 0183 sentence checksum when given the text
// between "$" and "*").
int CheckSumCalc(std::string_view text);

// CRC-16/XMODEM: polynomial 0x1021, no reflection, no final XOR, one table step per byte.
constexpr std::array<std::uint16_t, 256> make_crc16_xmodem_table() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned crc = i << 8;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
        table[i] = static_cast<std::uint16_t>(crc & 0xFFFF);
    }
    return table;
}
inline constexpr std::array<std::uint16_t, 256> CRC16_XMODEM_TABLE = make_crc16_xmodem_table();

// Passing a previous result as crc continues a running CRC.
std::uint16_t crc16(std::string_view data, std::uint16_t crc = 0);
std::uint16_t crc16(std::span<const std::uint8_t> data, std::uint16_t crc = 0);

}  // namespace kelvo
