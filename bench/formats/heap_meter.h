#pragma once
// Counts the heap bytes in use (as the allocator hands them out, malloc_usable_size) and
// their peak, by replacing the global allocation functions of the benchmark program.
#include <cstddef>

namespace kelvo::bench {

std::size_t heap_in_use();
std::size_t heap_peak();
// Starts a new peak from what is in use now.
void reset_heap_peak();

}  // namespace kelvo::bench
