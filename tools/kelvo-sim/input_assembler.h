#pragma once
// Cuts the bytes a sensor receives into command lines, and into binary blocks of known size
// where the protocol switches to binary (bootloader pages, OTA blocks, MGA chunks).
#include <functional>
#include <string>

namespace kelvo::sim {

class InputAssembler {
  public:
    // When the characters of a line (or the bytes of a block) arrived: the first and the last
    // (its newline), how many there were on the wire ("\r" and "\n" included) and in how
    // many reads of the port they came.
    struct Timing {
        double start = 0.0;
        double end = 0.0;
        size_t chars = 0;
        size_t reads = 0;
    };

    using LineHandler = std::function<void(const std::string& line)>;
    using BlockHandler = std::function<void(const std::string& block)>;

    void set_line_handler(LineHandler handler) { on_line_ = std::move(handler); }
    void feed(const std::string& bytes, double now);
    // The next `size` bytes form a block. When no byte comes for `timeout` seconds, the
    // partial block goes to `on_timeout` and line mode resumes.
    void expect_block(size_t size, BlockHandler on_block, double timeout, BlockHandler on_timeout);
    void tick(double now);
    void reset();
    bool in_block() const { return block_size_ > 0; }
    // Timing of the line or block just handed over (valid inside the handlers).
    const Timing& timing() const { return timing_; }

    static constexpr size_t kMaxLine = 4096;

  private:
    LineHandler on_line_;
    std::string line_;
    bool overlong_ = false;
    size_t block_size_ = 0;
    std::string block_;
    BlockHandler on_block_;
    BlockHandler on_timeout_;
    double timeout_ = 0.0;
    double last_byte_ = 0.0;
    Timing current_;
    Timing timing_;
    long feed_ = 0;        // counts calls of feed: one per read of the port
    long last_feed_ = -1;  // the read that brought the current line's last character
};

}  // namespace kelvo::sim
