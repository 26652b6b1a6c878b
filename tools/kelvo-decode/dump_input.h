#pragma once
// The forms in which kelvo-decode meets a dump.
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::decode {

enum class DumpForm {
    payload,       // an upload payload: a JSON object with "gpss"
    saved_file,    // a saved dump (an offline build's file, or this tool's output): a JSON list
    buffer_lines,  // one Base64 frame per line, as the record buffer keeps them
    raw_replies,   // the bytes of download replies: echoes, frames, text lines, "-ok-"
};

// Recognises the form of (already decompressed) content.
DumpForm detect_form(std::string_view content);

bool is_gzip(std::string_view content);

// Decompresses gzip (or zlib) data; std::runtime_error when it is damaged.
std::string gunzip(std::string_view compressed);

// The replies of a raw dump: each ends behind its "-ok-"; bytes behind the last one form a
// last reply.
std::vector<std::string_view> split_replies(std::string_view raw);

}  // namespace kelvo::decode
