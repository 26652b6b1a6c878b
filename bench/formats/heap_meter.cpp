/*
 * Sends the replaced operator new and delete forms through one malloc and free pair that adjusts a
 * shared atomic count and raises a peak. Direct malloc calls are not counted.
 */
#include "heap_meter.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace kelvo::bench {
namespace {

std::atomic<std::size_t> in_use{0};
std::atomic<std::size_t> peak{0};

void* counted_alloc(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (!p) throw std::bad_alloc();
    // Adds the usable size, which counted_free can ask for again from the pointer alone, so both
    // sides match.
    const std::size_t now = in_use += malloc_usable_size(p);
    std::size_t old = peak.load(std::memory_order_relaxed);
    // A failed exchange reloads old, so the loop ends once the peak is at least now.
    while (now > old && !peak.compare_exchange_weak(old, now)) {
    }
    return p;
}

void counted_free(void* p) {
    if (!p) return;
    in_use -= malloc_usable_size(p);
    std::free(p);
}

}  // namespace

std::size_t heap_in_use() {
    return in_use;
}
std::size_t heap_peak() {
    return peak;
}
void reset_heap_peak() {
    peak = in_use.load();
}

}  // namespace kelvo::bench

void* operator new(std::size_t size) {
    return kelvo::bench::counted_alloc(size);
}
void* operator new[](std::size_t size) {
    return kelvo::bench::counted_alloc(size);
}
void operator delete(void* p) noexcept {
    kelvo::bench::counted_free(p);
}
void operator delete[](void* p) noexcept {
    kelvo::bench::counted_free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    kelvo::bench::counted_free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    kelvo::bench::counted_free(p);
}
