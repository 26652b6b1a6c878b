#pragma once
// A microcontroller firmware page image, as the stats server hands it out and the bootloader
// takes it:
//
//   byte 0      first page number
//   byte 1      last page number
//   then, per page from first to last, a 1026-byte page record:
//     +0        page number
//     +1..1024  the flash bytes of page number * 1024 .. + 1023
//     +1025     check byte: (page number + sum of the 1024 data bytes) mod 256
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

inline constexpr std::size_t kPageSize = 1024;
inline constexpr std::size_t kPageRecordSize = kPageSize + 2;

// The check byte of a page record's number and data.
std::uint8_t page_checkbyte(std::uint8_t page, std::string_view data);

// Length an image of these pages must have; none when last < first.
std::optional<std::size_t> page_image_length(int first, int last);

struct PageRecord {
    int page = 0;            // its position: first, first + 1, ...
    std::string_view bytes;  // the 1026 bytes as sent
};

// The page records of an image, numbered from its first page; none when the image's length
// does not match its first and last page numbers (or it is shorter than two bytes).
std::optional<std::vector<PageRecord>> page_records(std::string_view image);

// True when image is a page image whose records carry their own page numbers and correct
// check bytes: what may be kept in the firmware store.
bool is_sound_page_image(std::string_view image);

// Builds a page image from flash contents (address -> byte); addresses the map leaves out
// read 0xFF. Fails (std::invalid_argument) when the contents are empty or reach past page 255.
std::string make_page_image(const std::map<std::uint32_t, std::uint8_t>& flash);

}  // namespace kelvo
