/*
 * Recognises which form a dump has, decompresses it and cuts raw dumps into replies. detect_form
 * looks at decompressed content, so a caller tests with is_gzip and runs gunzip first. The
 * functions share no state, and split_replies returns views into its input.
 */
#include "dump_input.h"

#include <zlib.h>

#include <stdexcept>

namespace kelvo::decode {
namespace {

constexpr std::string_view kReplyEnd = "-ok-";
// A support tool reads dumps of one sensor memory (8 MiB raw); anything far larger is not one.
constexpr std::size_t kMaxInflated = std::size_t{1} << 30;

bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

// True when each line, after trailing carriage returns and spaces are cut, holds nothing but
// Base64 characters and at least one line is not blank. It does not check padding or length, so it
// tells forms apart but does not validate frames.
bool is_buffer_lines(std::string_view content) {
    bool any = false;
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        if (end == std::string_view::npos) end = content.size();
        std::string_view line = content.substr(start, end - start);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        for (const char c : line) {
            if (!is_base64_char(c)) return false;
        }
        any = any || !line.empty();
        start = end + 1;
    }
    return any;
}

}  // namespace

bool is_gzip(std::string_view content) {
    // The casts matter where char is signed: 0x8b would be read as a negative number and never
    // compare equal.
    return content.size() >= 2 && static_cast<unsigned char>(content[0]) == 0x1f &&
           static_cast<unsigned char>(content[1]) == 0x8b;
}

// The JSON forms are decided by the first character that is not white space. A dump with "-ok-" in
// it cannot pass as buffer lines, because '-' is not in the accepted alphabet. Empty content ends
// up as raw_replies.
DumpForm detect_form(std::string_view content) {
    const std::size_t first = content.find_first_not_of(" \t\r\n");
    if (first != std::string_view::npos && content[first] == '{') return DumpForm::payload;
    if (first != std::string_view::npos && content[first] == '[') return DumpForm::saved_file;
    if (is_buffer_lines(content)) return DumpForm::buffer_lines;
    return DumpForm::raw_replies;
}

std::string gunzip(std::string_view compressed) {
    z_stream stream{};
    // 32 + window bits: gzip or zlib header, recognised automatically.
    if (inflateInit2(&stream, 32 + MAX_WBITS) != Z_OK)
        throw std::runtime_error("zlib cannot start");
    std::string out;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    int status = Z_OK;
    char chunk[1 << 16];
    while (status != Z_STREAM_END) {
        stream.next_out = reinterpret_cast<Bytef*>(chunk);
        stream.avail_out = sizeof chunk;
        // Cut-off input shows up one call late: inflate uses up the remaining bytes with Z_OK, and
        // the next call can make no progress and returns Z_BUF_ERROR. Empty input gets that status
        // at once.
        status = inflate(&stream, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END) {
            const std::string reason =
                stream.msg ? stream.msg
                           : (status == Z_BUF_ERROR ? "truncated data" : "damaged data");
            inflateEnd(&stream);
            throw std::runtime_error("gzip data does not decompress: " + reason);
        }
        out.append(chunk, sizeof chunk - stream.avail_out);
        // Checked after every chunk, so a small input that expands enormously stops at most 64 KiB
        // past the limit. The message below spells out the limit and has to change with it.
        if (out.size() > kMaxInflated) {
            inflateEnd(&stream);
            throw std::runtime_error("gzip data decompresses to more than 1 GiB");
        }
    }
    inflateEnd(&stream);
    return out;
}

// "a-ok-b" gives "a-ok-" and "b"; empty input gives no replies. The views point into raw, so its
// buffer has to outlive them.
std::vector<std::string_view> split_replies(std::string_view raw) {
    std::vector<std::string_view> replies;
    while (!raw.empty()) {
        const std::size_t end = raw.find(kReplyEnd);
        const std::size_t size =
            end == std::string_view::npos ? raw.size() : end + kReplyEnd.size();
        replies.push_back(raw.substr(0, size));
        raw.remove_prefix(size);
    }
    return replies;
}

}  // namespace kelvo::decode
