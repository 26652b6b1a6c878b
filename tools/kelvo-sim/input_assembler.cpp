/*
 * Collects incoming bytes into a line until a newline, or into a block until its size is reached,
 * and hands each to its handler. The mode is tested anew on each round of feed, so a line handler
 * may call expect_block and the rest of the same read already goes to the block. tick must be
 * called regularly, with the same clock as feed, for a silent block to time out.
 */
#include "input_assembler.h"

namespace kelvo::sim {

void InputAssembler::feed(const std::string& bytes, double now) {
    ++feed_;
    auto count = [this, now](size_t n) {
        // Zero characters mark the start of a new line or block. Resetting last_feed_ makes the
        // current read count again, even if it also ended the previous line.
        if (current_.chars == 0) {
            current_ = Timing{now, now, 0, 0};
            last_feed_ = -1;
        }
        if (last_feed_ != feed_) {
            ++current_.reads;
            last_feed_ = feed_;
        }
        current_.chars += n;
        current_.end = now;
    };
    size_t i = 0;
    while (i < bytes.size()) {
        if (block_size_ > 0) {
            size_t take = std::min(block_size_ - block_.size(), bytes.size() - i);
            block_.append(bytes, i, take);
            count(take);
            i += take;
            last_byte_ = now;
            if (block_.size() == block_size_) {
                // The block and handler are moved out and the state cleared before the call,
                // because the handler may itself call expect_block; clearing afterwards would wipe
                // that new request.
                std::string block = std::move(block_);
                BlockHandler handler = std::move(on_block_);
                block_.clear();
                block_size_ = 0;
                on_timeout_ = nullptr;
                timing_ = current_;
                current_ = Timing{};
                if (handler) handler(block);
            }
            continue;
        }
        char c = bytes[i++];
        count(1);
        if (c == '\n' || c == '\r') {
            if (c == '\n') {
                std::string line = std::move(line_);
                bool dropped = overlong_;
                line_.clear();
                overlong_ = false;
                timing_ = current_;
                current_ = Timing{};
                if (!dropped && on_line_) on_line_(line);
            }
            continue;
        }
        if (line_.size() >= kMaxLine) {
            overlong_ = true;  // a sensor's line buffer overflows: the line is lost
            continue;
        }
        line_ += c;
    }
}

void InputAssembler::expect_block(size_t size, BlockHandler on_block, double timeout,
                                  BlockHandler on_timeout) {
    block_size_ = size;
    block_.clear();
    current_ = Timing{};
    on_block_ = std::move(on_block);
    on_timeout_ = std::move(on_timeout);
    timeout_ = timeout;
    // Negative means no byte yet: the first tick then starts the time-out, as no time is passed in
    // here.
    last_byte_ = -1.0;
    if (size == 0) {
        block_size_ = 0;
        BlockHandler handler = std::move(on_block_);
        if (handler) handler(std::string());
    }
}

void InputAssembler::tick(double now) {
    if (block_size_ == 0) return;
    if (last_byte_ < 0) last_byte_ = now;
    if (now - last_byte_ > timeout_) {
        std::string partial = std::move(block_);
        BlockHandler handler = std::move(on_timeout_);
        block_.clear();
        block_size_ = 0;
        on_block_ = nullptr;
        timing_ = current_;
        current_ = Timing{};
        if (handler) handler(partial);
    }
}

void InputAssembler::reset() {
    line_.clear();
    overlong_ = false;
    block_.clear();
    block_size_ = 0;
    on_block_ = nullptr;
    on_timeout_ = nullptr;
    current_ = Timing{};
}

}  // namespace kelvo::sim
