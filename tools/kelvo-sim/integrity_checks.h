#pragma once
// The checks a sensor computes over what it sends and receives: the record check byte (XOR of
// a frame's bytes), the sentence checksum of the first generation and CRC-16/XMODEM of the
// block transfers. The simulator's own code, kept apart from the application's, so that a
// mistake in either one shows up as a mismatch between the two.
#include <cstdint>
#include <string_view>

namespace kelvo::sim {

// XOR of all bytes (0 for none): the check byte that ends a binary record.
std::uint8_t xor_check(std::string_view bytes);
// XOR of the character codes between "$" and "*" of a sentence (given without them).
std::uint8_t sentence_checksum(std::string_view text);
// CRC-16/XMODEM: polynomial 0x1021, start `crc`, no reflection, no final XOR.
std::uint16_t crc16_xmodem(std::string_view data, std::uint16_t crc = 0);

}  // namespace kelvo::sim
