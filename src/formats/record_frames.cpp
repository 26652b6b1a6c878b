/*
 * Stores frames back to back in segments and finds them again through their end offsets, which
 * count across all segments. A frame is never split between two segments, so each can be handed
 * out as one view. Reading works until consume() has been called; clear() makes the buffer usable
 * again.
 */
#include "formats/record_frames.h"

#include <algorithm>
#include <stdexcept>

#include "core/base64.h"

namespace kelvo {

void RecordFrames::reserve(std::size_t bytes, std::size_t frame_size) {
    ends_.reserve(bytes / (frame_size == 0 ? 1 : frame_size) + 1);
}

void RecordFrames::push(std::string_view frame) {
    if (consumed_) throw std::logic_error("record buffer already consumed");
    // Offsets are kept in 32 bits, so the total must fit too.
    if (bytes_ + frame.size() > UINT32_MAX)
        throw std::length_error("record buffer larger than a sensor memory can be");
    // With 65530 bytes held, a 44-byte frame would pass 65536 and opens a new segment. A frame
    // larger than a segment gets one of its own.
    if (segments_.empty() || segments_.back().data.size() + frame.size() > segment_bytes) {
        Segment next{ends_.size(), static_cast<std::uint32_t>(bytes_), {}};
        next.data.reserve(std::max(segment_bytes, frame.size()));
        segments_.push_back(std::move(next));
    }
    segments_.back().data.append(frame);
    bytes_ += frame.size();
    ends_.push_back(static_cast<std::uint32_t>(bytes_));
}

void RecordFrames::clear() {
    // Swapping with an empty vector releases the memory, which the vector's own clear() would keep
    // as capacity.
    std::vector<Segment>().swap(segments_);
    std::vector<std::uint32_t>().swap(ends_);
    bytes_ = 0;
    consumed_ = false;
}

std::size_t RecordFrames::segment_of(std::size_t n) const {
    // Finds the first segment that starts after frame n; the one before it holds n. With segments
    // starting at frames 0, 1489 and 2978, frame 1500 gives index 2 - 1 = 1.
    const auto after =
        std::upper_bound(segments_.begin(), segments_.end(), n,
                         [](std::size_t i, const Segment& s) { return i < s.first; });
    return static_cast<std::size_t>(after - segments_.begin()) - 1;
}

std::string_view RecordFrames::operator[](std::size_t n) const {
    if (consumed_) throw std::logic_error("record buffer already consumed");
    // at() rejects an n out of range before segment_of, which needs a valid one.
    const std::uint32_t end = ends_.at(n);
    const std::uint32_t begin = n == 0 ? 0 : ends_[n - 1];
    const Segment& segment = segments_[segment_of(n)];
    return std::string_view(segment.data).substr(begin - segment.start, end - begin);
}

std::vector<std::string_view> RecordFrames::pieces() const {
    if (consumed_) throw std::logic_error("record buffer already consumed");
    std::vector<std::string_view> out;
    out.reserve(segments_.size());
    for (const Segment& segment : segments_) out.emplace_back(segment.data);
    return out;
}

std::vector<Json> RecordFrames::elements() const {
    std::vector<Json> out;
    out.reserve(N());
    for (std::size_t n = 0; n < N(); ++n) {
        std::string element;
        append_base64(element, (*this)[n]);
        element += '\n';
        out.emplace_back(std::move(element));
    }
    return out;
}

void RecordFrames::consume(const std::function<void(std::string_view)>& take) {
    if (consumed_) throw std::logic_error("record buffer already consumed");
    // Set before the first callback, so the buffer counts as consumed even if take throws.
    consumed_ = true;
    std::size_t n = 0;
    for (Segment& segment : segments_) {
        const std::string_view data(segment.data);
        for (; n < ends_.size() && ends_[n] <= segment.start + data.size(); ++n) {
            const std::uint32_t begin = n == 0 ? 0 : ends_[n - 1];
            take(data.substr(begin - segment.start, ends_[n] - begin));
        }
        // The views given to take end here, so it must not keep them.
        std::string().swap(segment.data);
    }
}

}  // namespace kelvo
