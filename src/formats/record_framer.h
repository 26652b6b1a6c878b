#pragma once
// The framer: cuts one chunk reply of the download into binary record frames and text lines.
// A reply mixes the command echo, frames ("i", "b", id, length, payload, check byte), text
// lines ("i", "s", text, newline) and "-ok-". Each reply is cut on its own: whatever is left
// when the framer finds nothing more (an incomplete frame, a line without its newline) is
// dropped with the rest of the reply.
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo {

enum class FrameKind { binary, text };

struct Frame {
    FrameKind kind = FrameKind::binary;
    // binary: the whole frame (6 + length bytes); text: the line from "is" up to its newline.
    std::string_view bytes;
    // text only: the line's characters between "is" and the newline, without any byte outside
    // 33 to 126 (blanks and control characters go too).
    std::string text;
};

// One step of the framer on buffer, which it shortens to what follows the result. Nothing
// when no complete frame or line is left.
std::optional<Frame> findnextcmd(std::string_view& buffer);

// The framer's results one by one, until it finds nothing more:
//     for (const Frame& frame : cmdgen(reply)) ...
// Frames refer to the reply's bytes.
class cmdgen {
  public:
    explicit cmdgen(std::string_view reply) : buffer_(reply) {}

    class iterator {
      public:
        using iterator_category = std::input_iterator_tag;
        using value_type = Frame;
        using difference_type = std::ptrdiff_t;

        explicit iterator(cmdgen* owner) : owner_(owner) {}
        const Frame& operator*() const { return *owner_->current_; }
        const Frame* operator->() const { return &*owner_->current_; }
        iterator& operator++() {
            owner_->advance();
            return *this;
        }
        void operator++(int) { owner_->advance(); }
        bool operator==(std::default_sentinel_t) const { return !owner_->current_; }

      private:
        cmdgen* owner_;
    };

    iterator begin() {
        if (!started_) advance();
        return iterator(this);
    }
    std::default_sentinel_t end() const { return {}; }

    // The bytes the framer has not taken (after the end: what it dropped).
    std::string_view rest() const { return buffer_; }

  private:
    void advance() {
        started_ = true;
        current_ = findnextcmd(buffer_);
    }

    std::string_view buffer_;
    std::optional<Frame> current_;
    bool started_ = false;
};

}  // namespace kelvo
