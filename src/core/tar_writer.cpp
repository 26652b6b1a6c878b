/*
 * Builds the archive by appending to one string: add writes a 512-byte header, the content and
 * zero padding, so data_ stays a whole number of blocks between calls, and finish appends two zero
 * blocks and hands the string over.
 */
#include "core/tar_writer.h"

#include <cstring>
#include <utility>

namespace kelvo {

namespace {

constexpr std::size_t kBlock = 512;

// An octal number in a field of width bytes, zero-padded and NUL-terminated.
void octal(char* field, std::size_t width, std::uint64_t value) {
    field[width - 1] = '\0';
    for (std::size_t i = width - 1; i-- > 0; value >>= 3)
        field[i] = static_cast<char>('0' + (value & 7));
}

}  // namespace

void TarWriter::add(const std::string& name, std::string_view content, std::int64_t mtime,
                    unsigned mode) {
    if (name.empty() || name.size() > 100 || name.front() == '/' ||
        name.find("..") != std::string::npos)
        throw std::invalid_argument("unfit name for a tar member: " + name);
    char header[kBlock] = {};
    std::memcpy(header, name.data(), name.size());
    octal(header + 100, 8, mode & 07777);
    octal(header + 108, 8, 0);  // uid
    octal(header + 116, 8, 0);  // gid
    octal(header + 124, 12, content.size());
    octal(header + 136, 12, static_cast<std::uint64_t>(mtime < 0 ? 0 : mtime));
    header[156] = '0';  // regular file
    std::memcpy(header + 257, "ustar", 6);
    std::memcpy(header + 263, "00", 2);
    // The check sum counts its own field as spaces.
    std::memset(header + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : header) sum += c;
    // Six digits and a NUL, then the space set below; the sum has to be taken first, while the
    // field still holds spaces.
    octal(header + 148, 7, sum);
    header[155] = ' ';
    data_.append(header, kBlock);
    data_.append(content);
    // The outer modulo keeps content that exactly fills its blocks, or is empty, from gaining one:
    // 512 bytes add 0, 513 add 511.
    data_.append((kBlock - content.size() % kBlock) % kBlock, '\0');
}

std::string TarWriter::finish() {
    data_.append(2 * kBlock, '\0');
    return std::exchange(data_, {});
}

}  // namespace kelvo
