#pragma once
// The shape of one "db" chunk reply and the tally of a download. A chunk reply is the echo
// line, the requested records back to back, then "-ok-". Because "-ok-" may occur inside a
// record's binary bytes, the end of a reply is found by walking the frames, not by searching.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "formats/record_frames.h"

namespace kelvo::kelvo2 {

enum class ChunkShape {
    incomplete,  // more bytes are due (a frame is cut, or the end marker has not come)
    complete,    // frames (or none) and then the end marker
    broken,      // bytes that are neither a frame nor the end marker: the reply cannot be trusted
};

// echo: the bytes of the command's echo ("<db100").
ChunkShape chunk_reply_shape(std::string_view reply, std::string_view echo);

// The same for a reply that grows while it arrives: each call walks on from the last whole
// frame (or the end of the last search for the echo or a line end), so a long reply costs its
// length, not its length squared.
class ChunkReplyWalk {
  public:
    explicit ChunkReplyWalk(std::string echo) : echo_(std::move(echo)) {}
    // reply: the whole reply so far, the reply of the earlier calls followed by what is new.
    ChunkShape shape(std::string_view reply);

  private:
    std::string echo_;
    std::size_t searched_ = 0;          // how far the search for the echo or line end went
    std::optional<std::size_t> frame_;  // where the next frame begins, once the echo is seen
};

struct DownloadTally {
    std::size_t records = 0;
    std::size_t bytes = 0;     // bytes of the stored frames
    std::size_t rejected = 0;  // frames that failed their check
};

// Cuts one reply into the buffer and counts it. Returns the number of frames stored; a frame
// that fails its check is counted as rejected.
std::size_t take_chunk(std::string_view reply, RecordFrames& diskfifo, Json& syncdates,
                       DownloadTally& tally);

}  // namespace kelvo::kelvo2
