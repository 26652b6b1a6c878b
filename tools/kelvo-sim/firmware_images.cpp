/*
 * Builds test images and assistance data in memory as byte strings, with random filler between the
 * fixed fields. Each builder seeds its own generator, so the same arguments give the same bytes
 * and no state is shared between calls. Checksums are computed over finished content and appended
 * last.
 */
#include "firmware_images.h"

#include <random>
#include <stdexcept>

namespace kelvo::sim {

// A record shorter than 1025 bytes is summed as far as it goes. With all data bytes 0xFF the data
// sums to 261120, a multiple of 256, so the result is the page number itself.
unsigned page_check_byte(const std::string& record) {
    unsigned sum = 0;
    for (size_t i = 0; i < kPageSize + 1 && i < record.size(); ++i)
        sum += static_cast<unsigned char>(record[i]);
    return sum & 0xff;
}

std::string make_page_image(int first_page, int last_page, unsigned seed) {
    // Page numbers are stored in one byte each, hence the limit of 255.
    if (first_page < 0 || last_page > 255 || last_page < first_page)
        throw std::invalid_argument("pages must be 0 to 255, first <= last");
    std::mt19937 rng(seed);
    std::string image;
    image += static_cast<char>(first_page);
    image += static_cast<char>(last_page);
    for (int page = first_page; page <= last_page; ++page) {
        std::string record;
        record += static_cast<char>(page);
        for (size_t i = 0; i < kPageSize; ++i) {
            // The last page is only partly used: the rest stays erased (0xFF).
            bool erased = page == last_page && i >= kPageSize / 3;
            record += static_cast<char>(erased ? 0xff : rng() & 0xff);
        }
        record += static_cast<char>(page_check_byte(record));
        image += record;
    }
    return image;
}

std::string make_partition_image(size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string image(size, '\0');
    for (size_t i = 0; i < size; i += 4) {
        // Each word is spread low byte first. With size 6 the second word fills only bytes 4 and
        // 5.
        std::uint32_t word = rng();
        for (size_t k = 0; k < 4 && i + k < size; ++k)
            image[i + k] = static_cast<char>((word >> (8 * k)) & 0xff);
    }
    // Set after the fill, which would otherwise overwrite it; an empty image has no byte to set.
    if (!image.empty()) image[0] = static_cast<char>(0xE9);
    return image;
}

std::string make_mga_ano(int count, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out;
    for (int n = 0; n < count; ++n) {
        std::string body;
        body += static_cast<char>(0x13);  // class MGA
        body += static_cast<char>(0x20);  // id ANO
        body += static_cast<char>(76);    // length, little-endian
        body += static_cast<char>(0);
        std::string payload(76, '\0');
        payload[0] = 0;                              // type
        payload[1] = 0;                              // version
        payload[2] = static_cast<char>(1 + n % 32);  // satellite
        payload[3] = 0;                              // GPS
        payload[4] = static_cast<char>(24);          // year - 2000
        // Month and day move on together after every 32 satellites: message 33 is satellite 2 with
        // month 2 and day 2.
        payload[5] = static_cast<char>(1 + (n / 32) % 12);
        payload[6] = static_cast<char>(1 + (n / 32) % 28);
        for (size_t i = 8; i < 72; ++i) payload[i] = static_cast<char>(rng() & 0xff);
        body += payload;
        unsigned char ck_a = 0;
        unsigned char ck_b = 0;
        // The checksum covers class, id, length and payload but not the two sync bytes, so those
        // are added afterwards.
        for (unsigned char c : body) {
            ck_a = static_cast<unsigned char>(ck_a + c);
            ck_b = static_cast<unsigned char>(ck_b + ck_a);
        }
        out += static_cast<char>(0xB5);
        out += static_cast<char>(0x62);
        out += body;
        out += static_cast<char>(ck_a);
        out += static_cast<char>(ck_b);
    }
    return out;
}

}  // namespace kelvo::sim
