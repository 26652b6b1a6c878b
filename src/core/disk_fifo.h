#pragma once
// The record buffer of one device state machine: the download states push every record into
// it, the upload and save states read the whole content back. Despite the name it lives in
// memory only; nothing survives the owning state machine object.
//
// No locking: a buffer belongs to one state machine thread. Scoped use is plain scoping of
// the object (entering and leaving do nothing).
//
// Counts follow slice rules on the oldest-first sequence: a negative count means "all but the
// newest |n|", and a count larger than the content takes what there is.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace kelvo {

class DiskFIFO {
  public:
    using Sequence = std::vector<Json>;

    // Folder and buffer name are accepted for compatibility with the callers and ignored.
    explicit DiskFIFO(std::optional<std::string> folder = std::nullopt,
                      std::optional<std::string> name = std::nullopt);

    void push(Json element);

    // The element at position n from the oldest; std::out_of_range outside the buffer.
    const Json& peek(long n = 0) const;

    // Removes and returns the oldest element; no value when the buffer is empty.
    std::optional<Json> pop();

    // Removes and returns the oldest n elements in order; without n, all of them.
    Sequence pops(std::optional<long> n = std::nullopt);

    // With firstn: the oldest firstn; otherwise with lastn: the newest lastn (lastn 0 takes
    // everything, as the slice from position -0 does); with neither: everything. Removes nothing.
    Sequence peeks(std::optional<long> firstn = std::nullopt,
                   std::optional<long> lastn = std::nullopt) const;

    // The sequence itself, not a copy: changing it changes the buffer.
    Sequence& array() { return elements_; }
    const Sequence& array() const { return elements_; }
    // Replaces the content when value is a list; any other value is ignored.
    void array(const Json& value);

    std::size_t N() const { return elements_.size(); }

  private:
    Sequence elements_;
};

}  // namespace kelvo
