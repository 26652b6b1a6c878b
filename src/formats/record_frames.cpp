#include "formats/record_frames.h"

#include <stdexcept>

#include "core/base64.h"

namespace kelvo {

void RecordFrames::reserve(std::size_t bytes, std::size_t frame_size) {
    data_.reserve(bytes);
    ends_.reserve(bytes / (frame_size == 0 ? 1 : frame_size) + 1);
}

void RecordFrames::push(std::string_view frame) {
    if (data_.size() + frame.size() > UINT32_MAX)
        throw std::length_error("record buffer larger than a sensor memory can be");
    data_.append(frame);
    ends_.push_back(static_cast<std::uint32_t>(data_.size()));
}

void RecordFrames::clear() {
    std::string().swap(data_);
    std::vector<std::uint32_t>().swap(ends_);
}

std::string_view RecordFrames::operator[](std::size_t n) const {
    const std::size_t begin = n == 0 ? 0 : ends_.at(n - 1);
    return std::string_view(data_).substr(begin, ends_.at(n) - begin);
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

}  // namespace kelvo
