#pragma once
// Reading the first-generation sensor's replies and judging its downloads. The status lines
// themselves are read by the shared readers (status_value).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/disk_fifo.h"
#include "core/json.h"
#include "core/utc_time.h"

namespace kelvo::kelvo1 {

struct VerReply {
    std::string serial;
    int bootloadver = 0;
    int appsha = 0;
    bool inbootloader = false;
};

// "serial:S blver:B appsha:A" (single blanks, no WiFi id); none when it does not match.
std::optional<VerReply> parse_ver_reply(std::string_view reply);

// The status keys of this generation, in the order they are read.
const std::vector<std::string>& kelvo1_status_keys();

// What one chunk reply ("d" + count) brought.
struct ChunkResult {
    std::size_t stored = 0;    // sound sentences pushed into the buffer (the end one included)
    std::size_t rejected = 0;  // sentences whose checksum was wrong (not stored)
    bool end_of_data = false;  // the end-of-data sentence arrived
};

// Hands each line of the reply to the sentence reader, in order, until the end-of-data
// sentence; lines behind it are ignored.
ChunkResult take_sentence_chunk(std::string_view reply, DiskFIFO& diskfifo, Json& syncdates,
                                const OffsetArg& lcloffset);

// True when the buffer holds nothing but (at most) the end-of-data sentence: nothing to upload.
bool only_end_of_data(const DiskFIFO& diskfifo);

}  // namespace kelvo::kelvo1
