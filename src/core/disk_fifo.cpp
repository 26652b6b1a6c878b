/*
 * Keeps records oldest first in a vector, with pushes at the back and removals at the front. pops
 * and peeks turn their counts into positions through slice_bound, so no count can reach outside
 * the content; pops moves the elements out, while peeks copies them.
 */
#include "core/disk_fifo.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

namespace kelvo {
namespace {

// A slice bound as Python reads it: negative counts from the end; clamped to [0, size].
std::size_t slice_bound(long index, std::size_t size) {
    const long n = static_cast<long>(size);
    // With 5 elements, -2 becomes 3, while -9 becomes -4 and is clamped to 0.
    if (index < 0) index += n;
    return static_cast<std::size_t>(std::clamp(index, 0L, n));
}

}  // namespace

DiskFIFO::DiskFIFO(std::optional<std::string> /*folder*/, std::optional<std::string> /*name*/) {}

void DiskFIFO::push(Json element) {
    elements_.push_back(std::move(element));
}

const Json& DiskFIFO::peek(long n) const {
    if (n < 0 || static_cast<std::size_t>(n) >= elements_.size())
        throw std::out_of_range("DiskFIFO index " + std::to_string(n) + " out of range");
    return elements_[static_cast<std::size_t>(n)];
}

std::optional<Json> DiskFIFO::pop() {
    if (elements_.empty()) return std::nullopt;
    Json oldest = std::move(elements_.front());
    // Shifts every remaining element forward, so the cost grows with the length; pops takes many
    // with a single shift.
    elements_.erase(elements_.begin());
    return oldest;
}

DiskFIFO::Sequence DiskFIFO::pops(std::optional<long> n) {
    const std::size_t end = n ? slice_bound(*n, elements_.size()) : elements_.size();
    const auto last = elements_.begin() + static_cast<std::ptrdiff_t>(end);
    // Elements are moved out first, and the emptied shells are erased afterwards. pops(-1) on five
    // elements takes the oldest four.
    Sequence taken(std::make_move_iterator(elements_.begin()), std::make_move_iterator(last));
    elements_.erase(elements_.begin(), last);
    return taken;
}

DiskFIFO::Sequence DiskFIFO::peeks(std::optional<long> firstn, std::optional<long> lastn) const {
    std::size_t begin = 0;
    std::size_t end = elements_.size();
    // firstn wins when both are given. With five elements, lastn 2 starts at slice_bound(-2, 5) =
    // 3 and yields the last two; lastn 0 starts at 0 and yields all.
    if (firstn)
        end = slice_bound(*firstn, elements_.size());
    else if (lastn)
        // Negating the most negative count would overflow; it takes nothing either way.
        begin = *lastn == std::numeric_limits<long>::min() ? elements_.size()
                                                           : slice_bound(-*lastn, elements_.size());
    return Sequence(elements_.begin() + static_cast<std::ptrdiff_t>(begin),
                    elements_.begin() + static_cast<std::ptrdiff_t>(end));
}

void DiskFIFO::array(const Json& value) {
    if (!value.is_array()) return;
    elements_.assign(value.begin(), value.end());
}

}  // namespace kelvo
