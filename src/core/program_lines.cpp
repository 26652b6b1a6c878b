/*
 * Keeps the unfinished line between calls, so one split over two reads comes out whole; "\r\n"
 * ends one line, as the second flush finds nothing.
 */
#include "core/program_lines.h"

#include <utility>

namespace kelvo {

void ProgramLines::feed(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == '\n' || data[i] == '\r') {
            flush();
        } else {
            partial_.push_back(data[i]);
        }
    }
}

void ProgramLines::flush() {
    if (partial_.empty()) return;
    // Called before the move, which takes the text away.
    if (run_.on_line) run_.on_line(partial_);
    result_.lines.push_back(std::move(partial_));
    partial_.clear();
}

}  // namespace kelvo
