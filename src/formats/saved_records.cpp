/*
 * Turns a mixed list of elements into the records to keep. Objects are copied through; strings are
 * checked as frames, matched to a decoder by record id and decoded; other values are refused.
 * Failures caught at these stages go to the skip handler and the loop moves on, so the result
 * keeps the input order with gaps closed.
 */
#include "formats/saved_records.h"

#include <exception>
#include <optional>
#include <string>

#include "formats/frame_checks.h"
#include "formats/record_decoders.h"

namespace kelvo {
Json saved_records(const std::vector<Json>& elements, const OffsetArg& lcloffset,
                   const DecodeClock& clock, const ElementSkipHandler& on_skip) {
    Json records = Json::array();
    // The index is the place in elements; after a skip it no longer matches the place in records.
    const auto skip = [&](std::size_t index, SkipReason reason, std::string_view message) {
        if (on_skip) on_skip(index, elements[index], reason, message);
    };
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const Json& element = elements[i];
        if (element.is_object()) {
            records.push_back(element);
            continue;
        }
        if (!element.is_string()) {
            skip(i, SkipReason::decode_failed, "not a record: " + std::string(element.type_name()));
            continue;
        }
        // Declared outside the first try because the second still decodes from its bytes; two
        // blocks let frame faults and decoder faults carry different reasons.
        std::optional<FramePayload> frame;
        RecordDecoder decoder = nullptr;
        try {
            frame.emplace(element);
            cmdstructcheck_decoder(frame->bytes());
            const int cmdid = cmdid_decoder(frame->bytes());
            decoder = get_decoder(cmdid);
            if (!decoder) {
                skip(i, SkipReason::no_decoder,
                     "record id " + std::to_string(cmdid) + " has no decoder");
                continue;
            }
        } catch (const FrameError& e) {
            skip(i, SkipReason::bad_frame, e.what());
            continue;
        }
        try {
            Json record = decoder(frame->bytes(), lcloffset, clock);
            // Applies to freshly decoded records; objects copied through above keep these keys.
            for (const std::string_view key : kUnsavedKeys) record.erase(std::string(key));
            records.push_back(std::move(record));
        } catch (const std::exception& e) {
            skip(i, SkipReason::decode_failed, e.what());
        }
    }
    return records;
}

}  // namespace kelvo
