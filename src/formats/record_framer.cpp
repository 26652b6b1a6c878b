/*
 * Finds the next complete frame or text line in a reply by searching for the first sync character
 * and looking at the byte behind it. The caller's view is shortened as the search goes on, so
 * repeated calls walk through the reply. The check byte is not tested here.
 */
#include "formats/record_framer.h"

#include <cstdint>

#include "formats/frame_checks.h"

namespace kelvo {
namespace {

constexpr char kTextMark = 's';
constexpr std::size_t kFrameOverhead = 6;  // sync, sync, id, length (2), check byte

std::string printable_text(std::string_view line) {
    std::string text;
    text.reserve(line.size());
    for (const char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 33 && byte <= 126) text += c;
    }
    return text;
}

}  // namespace

std::optional<Frame> findnextcmd(std::string_view& buffer) {
    for (;;) {
        const std::size_t start = buffer.find(static_cast<char>(kSync1));
        // Without a sync character all but the last byte is skipped, which makes the next test end
        // the search.
        buffer.remove_prefix(
            start == std::string_view::npos ? (buffer.empty() ? 0 : buffer.size() - 1) : start);
        if (buffer.size() <= 1) return std::nullopt;
        if (buffer[1] == static_cast<char>(kSync2)) break;
        if (buffer[1] == kTextMark) {
            const std::size_t newline = buffer.find('\n');
            if (newline == std::string_view::npos) return std::nullopt;
            Frame line{FrameKind::text, buffer.substr(0, newline),
                       printable_text(buffer.substr(2, newline - 2))};
            // The newline itself stays; the next search skips it.
            buffer.remove_prefix(newline);
            return line;
        }
        buffer.remove_prefix(1);
    }
    if (buffer.size() < kFrameOverhead) return std::nullopt;
    // High byte first: 0 and 38 give a 44-byte frame.
    const std::size_t length =
        static_cast<std::size_t>(static_cast<std::uint8_t>(buffer[3])) * 256 +
        static_cast<std::uint8_t>(buffer[4]);
    if (buffer.size() < kFrameOverhead + length) return std::nullopt;
    Frame frame{FrameKind::binary, buffer.substr(0, kFrameOverhead + length), {}};
    buffer.remove_prefix(kFrameOverhead + length);
    return frame;
}

}  // namespace kelvo
