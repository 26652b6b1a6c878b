#pragma once
// Cutting one chunk reply of the second-generation download into the record buffer.
#include <functional>
#include <string_view>

#include "core/disk_fifo.h"
#include "core/json.h"
#include "formats/record_framer.h"

namespace kelvo {

// What happened to each frame of the reply.
enum class FrameNote {
    stored,     // went into the buffer
    text_line,  // a text line: never stored
    bad_frame,  // failed the frame check: not stored
    bad_time,   // a position record whose time cannot be read: stored, but does not count as taken
};
using FrameNoteHandler =
    std::function<void(FrameNote note, const Frame& frame, std::string_view message)>;

// Pushes every sound frame of the reply into diskfifo, as its Base64 text followed by a
// newline, and adds the UTC date ("%Y/%m/%d") of each position record (ids 16 to 31) to the
// list syncdates unless it is there already. Returns true when at least one record of the
// reply was taken; a reply without one ends the download.
bool process_sentence(std::string_view reply, DiskFIFO& diskfifo, Json& syncdates,
                      const FrameNoteHandler& on_note = {});

// The same, handing each sound frame's raw bytes to store instead.
using FrameStore = std::function<void(std::string_view frame)>;
bool process_sentence(std::string_view reply, const FrameStore& store, Json& syncdates,
                      const FrameNoteHandler& on_note = {});

}  // namespace kelvo
