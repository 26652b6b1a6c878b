#pragma once
// The application's end of a virtual sensor's pseudo-terminal, for scripted conversations.
#include <string>

namespace kelvo::testing {

class PtyTalker {
  public:
    // Opens the port at `baud` (the second generation's rate unless told). Throws
    // std::runtime_error.
    explicit PtyTalker(const std::string& path, int baud = 230400);
    ~PtyTalker();
    PtyTalker(const PtyTalker&) = delete;
    PtyTalker& operator=(const PtyTalker&) = delete;

    void purge();
    // Writes the text, one character at a time with the pause between (0: all at once).
    void write(const std::string& bytes, double char_delay = 0.0);
    // Collects bytes until `until` occurs in them, or no byte came for `silence` seconds.
    std::string read_until(const std::string& until, double silence = 1.0);
    // Exactly n bytes, or fewer when nothing comes for `silence` seconds.
    std::string read_exact(size_t n, double silence = 1.0);
    // Purge, write, read until.
    std::string exchange(const std::string& command, const std::string& until, double silence = 1.0,
                         double char_delay = 0.0);
    // True when the other end has gone (the sensor was unplugged).
    bool hung_up();

  private:
    int fd_ = -1;
};

}  // namespace kelvo::testing
