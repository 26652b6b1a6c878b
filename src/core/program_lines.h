#pragma once
// The output of a started program cut into lines as its bytes arrive: "\r" as well as "\n"
// ends one, since flashers redraw progress lines with "\r". Empty lines are dropped.
#include <cstddef>
#include <string>

#include "core/program_run.h"

namespace kelvo {

class ProgramLines {
  public:
    ProgramLines(const ProgramRun& run, ProgramResult& result) : run_(run), result_(result) {}
    void feed(const char* data, std::size_t size);
    // The last line, when the output did not end with a line end.
    void flush();

  private:
    const ProgramRun& run_;
    ProgramResult& result_;
    std::string partial_;
};

}  // namespace kelvo
