#pragma once
// Firmware images and assistance data the simulated stats server and S3 hold: page images
// for the microcontroller bootloader, partition images for over-the-air updates, and GNSS
// assistance data (UBX MGA-ANO messages).
#include <string>

namespace kelvo::sim {

constexpr size_t kPageSize = 1024;
constexpr size_t kPageRecordSize = kPageSize + 2;

// A page image: first page, last page, then per page its number, 1024 data bytes and the
// check byte (page number + sum of the data) modulo 256. Deterministic for a seed.
std::string make_page_image(int first_page, int last_page, unsigned seed);
// The check byte of a page record's first 1025 bytes (number and data).
unsigned page_check_byte(const std::string& record);

// An application partition image of `size` bytes beginning with the image magic 0xE9.
std::string make_partition_image(size_t size, unsigned seed);

// `count` UBX MGA-ANO messages (class 0x13, id 0x20, 76 payload bytes, Fletcher checksum).
std::string make_mga_ano(int count, unsigned seed);

}  // namespace kelvo::sim
