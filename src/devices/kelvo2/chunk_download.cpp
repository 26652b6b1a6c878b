/*
 * Judges how far a chunk reply has come by stepping over its frames, and moves a finished reply's
 * records into the buffer. A walk first looks for the echo, then passes "is" lines and "ib" frames
 * until it meets the end marker or a byte that fits none of them. The walk only measures;
 * take_chunk cuts and counts through process_sentence, so a reply should be found complete before
 * it is handed on.
 */
#include "devices/kelvo2/chunk_download.h"

#include <algorithm>

#include "formats/chunk_reply.h"

namespace kelvo::kelvo2 {

ChunkShape chunk_reply_shape(std::string_view reply, std::string_view echo) {
    return ChunkReplyWalk(std::string(echo)).shape(reply);
}

ChunkShape ChunkReplyWalk::shape(std::string_view reply) {
    if (!frame_) {
        // The echo may straddle two calls, so the search backs up by one byte less than its
        // length: with the 6 byte "<db100" and 10 bytes searched, it resumes at 5.
        const std::size_t back = echo_.empty() ? 0 : echo_.size() - 1;
        const std::size_t at = reply.find(echo_, searched_ > back ? searched_ - back : 0);
        searched_ = reply.size();
        if (at == std::string_view::npos) return ChunkShape::incomplete;
        frame_ = at + echo_.size();
        searched_ = 0;
    }
    static constexpr std::string_view end = "-ok-";
    for (;;) {
        // A reference, so each step forward is kept for the next call.
        std::size_t& at = *frame_;
        while (at < reply.size() && (reply[at] == '\r' || reply[at] == '\n')) ++at;
        const std::string_view rest = reply.substr(at);
        if (rest.empty()) return ChunkShape::incomplete;
        // A cut marker such as "-o" is still undecided, not broken.
        if (rest.size() < end.size() && end.substr(0, rest.size()) == rest)
            return ChunkShape::incomplete;
        if (rest.substr(0, end.size()) == end) return ChunkShape::complete;
        if (rest.front() != 'i') return ChunkShape::broken;
        if (rest.size() < 2) return ChunkShape::incomplete;
        if (rest[1] == 's') {
            const std::size_t newline = reply.find('\n', std::max(at, searched_));
            if (newline == std::string_view::npos) {
                searched_ = reply.size();
                return ChunkShape::incomplete;
            }
            at = newline + 1;
            searched_ = 0;
            continue;
        }
        if (rest[1] != 'b') return ChunkShape::broken;
        if (rest.size() < 5) return ChunkShape::incomplete;
        // High byte first, and unsigned because char may be signed: 1 and 4 give 260, so the whole
        // frame takes 266 bytes.
        const std::size_t length =
            static_cast<unsigned char>(rest[3]) * 256u + static_cast<unsigned char>(rest[4]);
        if (rest.size() < 6 + length) return ChunkShape::incomplete;
        at += 6 + length;
    }
}

std::size_t take_chunk(std::string_view reply, RecordFrames& diskfifo, Json& syncdates,
                       DownloadTally& tally) {
    std::size_t stored = 0;
    const FrameStore store = [&](std::string_view frame) { diskfifo.push(frame); };
    process_sentence(reply, store, syncdates,
                     [&](FrameNote note, const Frame& frame, std::string_view) {
                         if (note == FrameNote::stored) {
                             ++stored;
                             tally.bytes += frame.bytes.size();
                         } else if (note == FrameNote::bad_frame) {
                             ++tally.rejected;
                         }
                     });
    tally.records += stored;
    return stored;
}

}  // namespace kelvo::kelvo2
