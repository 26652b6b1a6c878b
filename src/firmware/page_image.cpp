/*
 * Converts between a sparse map of flash bytes and the paged image sent to the bootloader, and
 * checks such images. make_page_image rounds the lowest and highest addresses to pages and writes
 * one record for each page between them. In the other direction, page_records cuts an image into
 * views after comparing its size with page_image_length, and is_sound_page_image then compares
 * each record's number and check byte. Both directions share page_checkbyte.
 */
#include "firmware/page_image.h"

#include <stdexcept>

namespace kelvo {

// Page 2 with data bytes 0xFF and 0x03 sums to 260, which leaves check byte 4. The cast to
// unsigned char keeps bytes from 0x80 up from counting as negative.
std::uint8_t page_checkbyte(std::uint8_t page, std::string_view data) {
    unsigned sum = page;
    for (const char c : data) sum += static_cast<unsigned char>(c);
    return static_cast<std::uint8_t>(sum & 0xFF);
}

std::optional<std::size_t> page_image_length(int first, int last) {
    if (last < first) return std::nullopt;
    // Pages 3 to 4 are two records: 2 + 2 * 1026 = 2054 bytes.
    return 2 + kPageRecordSize * static_cast<std::size_t>(last - first + 1);
}

std::optional<std::vector<PageRecord>> page_records(std::string_view image) {
    if (image.size() < 2) return std::nullopt;
    const int first = static_cast<unsigned char>(image[0]);
    const int last = static_cast<unsigned char>(image[1]);
    const auto length = page_image_length(first, last);
    if (!length || *length != image.size()) return std::nullopt;
    std::vector<PageRecord> records;
    // An int counter lets the loop end after page 255, where a byte would wrap to 0.
    for (int page = first; page <= last; ++page) {
        const std::size_t offset = 2 + kPageRecordSize * static_cast<std::size_t>(page - first);
        // Each record is a view into image, so the image's storage must outlive the returned list.
        records.push_back({page, image.substr(offset, kPageRecordSize)});
    }
    return records;
}

bool is_sound_page_image(std::string_view image) {
    const auto records = page_records(image);
    if (!records) return false;
    for (const PageRecord& record : *records) {
        const auto number = static_cast<std::uint8_t>(record.bytes[0]);
        if (number != record.page) return false;
        if (page_checkbyte(number, record.bytes.substr(1, kPageSize)) !=
            static_cast<std::uint8_t>(record.bytes[kPageRecordSize - 1]))
            return false;
    }
    return true;
}

std::string make_page_image(const std::map<std::uint32_t, std::uint8_t>& flash) {
    if (flash.empty()) throw std::invalid_argument("no flash contents to make an image of");
    // The map is ordered by address, so its ends give the page range: addresses 2048 and 3500 give
    // pages 2 and 3.
    const std::uint32_t first = flash.begin()->first / kPageSize;
    const std::uint32_t last = flash.rbegin()->first / kPageSize;
    if (last > 255) throw std::invalid_argument("flash contents reach past page 255");
    std::string image;
    image.reserve(*page_image_length(static_cast<int>(first), static_cast<int>(last)));
    image.push_back(static_cast<char>(first));
    image.push_back(static_cast<char>(last));
    for (std::uint32_t page = first; page <= last; ++page) {
        // Starting from 0xFF fills the gaps inside a page as well as whole pages the map skips.
        std::string data(kPageSize, static_cast<char>(0xFF));
        auto it = flash.lower_bound(page * kPageSize);
        for (; it != flash.end() && it->first < (page + 1) * kPageSize; ++it)
            data[it->first - page * kPageSize] = static_cast<char>(it->second);
        image.push_back(static_cast<char>(page));
        image += data;
        image.push_back(static_cast<char>(page_checkbyte(static_cast<std::uint8_t>(page), data)));
    }
    return image;
}

}  // namespace kelvo
