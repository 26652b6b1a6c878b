#pragma once
// The record buffer of a second-generation download, held compactly: the raw frames back to
// back in one block and where each ends. A full sensor memory costs little more than its own
// bytes; the Base64 text of the upload is made only while the payload is written.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace kelvo {

class RecordFrames {
  public:
    // Room for `bytes` of frames at about `frame_size` bytes each, so that a download of a
    // known size is never copied while it grows.
    void reserve(std::size_t bytes, std::size_t frame_size = 38);
    void push(std::string_view frame);
    // Empties the buffer and gives its memory back.
    void clear();

    std::size_t N() const { return ends_.size(); }
    std::size_t bytes() const { return data_.size(); }
    std::string_view operator[](std::size_t n) const;
    // Every frame, back to back.
    std::string_view frames() const { return data_; }

    // The frames in the record buffer's text form: Base64 followed by a newline.
    std::vector<Json> elements() const;

  private:
    std::string data_;
    std::vector<std::uint32_t> ends_;
};

}  // namespace kelvo
