#pragma once
// The record buffer of a second-generation download, held compactly: the raw frames back to
// back in segments of a fixed size, and where each frame ends. A full sensor memory costs
// little more than its own bytes; the Base64 text of the upload is made only while the
// payload is written, and consuming the buffer into the payload gives each segment back as
// soon as its frames are written, so the memory and the payload are never both held whole.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace kelvo {

class RecordFrames {
  public:
    static constexpr std::size_t segment_bytes = 64 * 1024;

    // Room in the index for `bytes` of frames at about `frame_size` bytes each, so that a
    // download of a known size never copies its index while it grows.
    void reserve(std::size_t bytes, std::size_t frame_size = 38);
    void push(std::string_view frame);
    // Empties the buffer and gives its memory back.
    void clear();

    // How many frames and bytes were pushed (also after consume).
    std::size_t N() const { return ends_.size(); }
    std::size_t bytes() const { return bytes_; }
    // Frame n; an error once the buffer was consumed.
    std::string_view operator[](std::size_t n) const;
    // Every frame, back to back, in pieces (one per segment).
    std::vector<std::string_view> pieces() const;

    // The frames in the record buffer's text form: Base64 followed by a newline.
    std::vector<Json> elements() const;

    // Hands every frame to take, in order, and gives each segment's memory back once its
    // frames were taken. Afterwards N() and bytes() still tell what the buffer held.
    void consume(const std::function<void(std::string_view)>& take);
    bool consumed() const { return consumed_; }

  private:
    struct Segment {
        std::size_t first = 0;    // index of its first frame
        std::uint32_t start = 0;  // offset of its first byte among all frames
        std::string data;
    };
    std::size_t segment_of(std::size_t n) const;

    std::vector<Segment> segments_;
    std::vector<std::uint32_t> ends_;  // end of each frame among all frames
    std::size_t bytes_ = 0;
    bool consumed_ = false;
};

}  // namespace kelvo
