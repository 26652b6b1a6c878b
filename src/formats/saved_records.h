#pragma once
// The records of a record buffer as a saved dump holds them: each binary record decoded,
// without the frame and housekeeping keys; maps (first-generation sentences) as they are.
#include <array>
#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/utc_time.h"
#include "formats/record_time.h"

namespace kelvo {

// Keys that a saved record leaves out.
inline constexpr std::array<std::string_view, 7> kUnsavedKeys = {
    "sync1", "sync2", "carrsoln", "odo", "lrc", "length", "flags"};

enum class SkipReason {
    bad_frame,      // Base64, frame check or record id failed
    no_decoder,     // a record id without a decoder
    decode_failed,  // the decoder failed (size, date), or the element is no record at all
};
using ElementSkipHandler = std::function<void(std::size_t index, const Json& element,
                                              SkipReason reason, std::string_view message)>;

// Every element in order: a map as it is; a Base64 frame checked and decoded with lcloffset,
// minus kUnsavedKeys. What cannot be decoded is reported to on_skip and left out.
Json saved_records(const std::vector<Json>& elements, const OffsetArg& lcloffset,
                   const DecodeClock& clock = {}, const ElementSkipHandler& on_skip = {});

}  // namespace kelvo
