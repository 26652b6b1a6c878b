/*
 * Reads Intel HEX text into a sparse map from address to byte and turns that map into a page image
 * file. Each record is checked in full before it is interpreted, so the reader can index its
 * header and data without further tests. The base address set by one record applies to the data
 * records after it until another replaces it. Parsing finishes before the output is written, so a
 * bad HEX file leaves the output file untouched.
 */
#include "firmware/intel_hex.h"

#include <string>
#include <vector>

#include "core/durable_file.h"
#include "core/file_system.h"
#include "firmware/page_image.h"

namespace kelvo {

namespace {

int hexdigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::vector<std::uint8_t> line_bytes(std::string_view line, int lineno) {
    // The shortest record is the colon and ten digits: length, two address bytes, type and
    // checksum. The even digit count keeps line[i + 1] in range below.
    if (line.size() < 11 || line[0] != ':' || (line.size() - 1) % 2 != 0)
        throw IntelHexError("malformed HEX record on line " + std::to_string(lineno));
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 1; i < line.size(); i += 2) {
        const int high = hexdigit(line[i]);
        const int low = hexdigit(line[i + 1]);
        if (high < 0 || low < 0)
            throw IntelHexError("malformed HEX record on line " + std::to_string(lineno));
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    // The checksum byte is part of the sum and brings its low byte to zero: ":00000001FF" gives 0
    // + 0 + 0 + 1 + 255 = 256, and 256 & 0xFF is 0.
    unsigned sum = 0;
    for (const auto b : bytes) sum += b;
    if ((sum & 0xFF) != 0)
        throw IntelHexError("HEX record checksum wrong on line " + std::to_string(lineno));
    // The 5 covers the length byte, two address bytes, type and checksum. This check is what keeps
    // the data loop in the reader within bytes.
    if (bytes.size() != 5u + bytes[0])
        throw IntelHexError("HEX record length wrong on line " + std::to_string(lineno));
    return bytes;
}

}  // namespace

std::map<std::uint32_t, std::uint8_t> read_intel_hex(std::string_view text) {
    std::map<std::uint32_t, std::uint8_t> flash;
    std::uint32_t base = 0;
    int lineno = 0;
    bool ended = false;
    std::size_t start = 0;
    while (start < text.size() && !ended) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // For a last line without a newline this goes one past the text size, which ends the loop.
        start = end + 1;
        ++lineno;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        if (line.empty()) continue;
        const auto bytes = line_bytes(line, lineno);
        const std::uint32_t offset = (bytes[1] << 8) | bytes[2];
        switch (bytes[3]) {
            case 0x00:
                // Addresses without data stay absent from the map, and a later record overwrites
                // an earlier byte at the same address.
                for (std::size_t i = 0; i < bytes[0]; ++i) flash[base + offset + i] = bytes[4 + i];
                break;
            case 0x01:
                ended = true;
                break;
            case 0x02:
                if (bytes[0] != 2)
                    throw IntelHexError("bad segment record on line " + std::to_string(lineno));
                // A segment value counts in units of 16 bytes: 0x1000 becomes base 0x10000.
                base = ((bytes[4] << 8) | bytes[5]) * 16u;
                break;
            case 0x04:
                if (bytes[0] != 2)
                    throw IntelHexError("bad address record on line " + std::to_string(lineno));
                // The value is the upper half of a 32-bit address: 0x0001 also becomes base
                // 0x10000.
                base = static_cast<std::uint32_t>((bytes[4] << 8) | bytes[5]) << 16;
                break;
            // Start address records name where execution begins and hold no flash content, so they
            // are accepted and skipped.
            case 0x03:
            case 0x05:
                break;
            default:
                throw IntelHexError("unknown HEX record type on line " + std::to_string(lineno));
        }
    }
    // Without this, a file cut off between two records would pass as complete.
    if (!ended) throw IntelHexError("HEX file has no end record");
    return flash;
}

void IntelHex2Bin(const std::filesystem::path& hexfile, const std::filesystem::path& binfile) {
    if (!std::filesystem::exists(hexfile))
        throw IntelHexError("Could not find file: " + hexfile.string());
    const std::string image = make_page_image(read_intel_hex(read_whole_file(hexfile)));
    try {
        write_file_durably(binfile, image, {.owner_only = false});
    } catch (const DurableFileError& error) {
        // Callers get the same exception type for a failed write as for a bad HEX file.
        throw IntelHexError(error.what());
    }
}

}  // namespace kelvo
