#pragma once
// The FT-X chip's configuration EEPROM and CBUS pins: 128 words of 16 bits, four CBUS pins.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvo {

using EEPromImage = std::array<std::uint16_t, 128>;

inline constexpr int kEEPromChecksumWord = 127;
inline constexpr int kEEPromSerialWord = 98;  // nine characters, words 98 to 106
inline constexpr int kEEPromSerialLength = 9;
inline constexpr int kEEPromCbusWordLow = 13;   // CBUS1 << 8 | CBUS0
inline constexpr int kEEPromCbusWordHigh = 14;  // CBUS3 << 8 | CBUS2

// CBUS bit-bang byte: bits 4-7 say which of CBUS0-3 are outputs, bits 0-3 their levels.
// Any non-zero entry counts as set; entries past the fourth are ignored.
std::uint8_t cbus_mask(const std::vector<int>& outputmode, const std::vector<int>& values);

// Pin function code of a name ("gpio" 8, "d1" 7, "d0" 6, "hiz" 0), any case; unknown
// names count as "gpio".
std::uint8_t cbus_pin_function(const std::string& name);

// The two bytes of a word exchanged.
std::uint16_t swizzle(std::uint16_t val);

// FTDI's checksum over words 0-17 and 64-126: from 0xAAAA, XOR each word in, then rotate
// left by one bit.
std::uint16_t eeprom_checksum(const EEPromImage& words);

// The image written by writeEEPromDefault, checksum included.
const EEPromImage& default_eeprom_image();

}  // namespace kelvo
