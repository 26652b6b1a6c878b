#pragma once
// Intel HEX files (record types 00 data, 01 end, 02 extended segment address, 04 extended
// linear address; 03 and 05 start addresses are read and ignored) and the page image made
// from one.
#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string_view>

namespace kelvo {

struct IntelHexError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The flash contents a HEX text describes (address -> byte). A malformed line, a wrong
// record checksum or a missing end record raise IntelHexError naming the line.
std::map<std::uint32_t, std::uint8_t> read_intel_hex(std::string_view text);

// Reads hexfile and writes the page image of its contents to binfile (replacing it).
// A missing file fails with "Could not find file: " + path.
void IntelHex2Bin(const std::filesystem::path& hexfile, const std::filesystem::path& binfile);

}  // namespace kelvo
