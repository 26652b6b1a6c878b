// Every decoder on arbitrary frames whose sync characters and check byte are made sound, so
// that the input reaches the field reading and the date checks.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/base64.h"
#include "formats/frame_checks.h"
#include "formats/record_decoders.h"
#include "formats/record_time.h"
#include "formats/saved_records.h"

using namespace kelvo;

namespace {

void decode_quietly(RecordDecoder decoder, const FramePayload& frame, const OffsetArg& offset,
                    const DecodeClock& clock) {
    try {
        const Json record = decoder(frame, offset, clock);
        if (!record.is_object()) std::abort();
    } catch (const std::exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // First byte: the clock's year and the offset; the rest is the frame.
    const double now = 946684800.0 + data[0] * 31557600.0 / 2;
    const DecodeClock clock = DecodeClock::fixed(now);
    const OffsetArg offset = (data[0] & 1) ? OffsetArg(-36000.5) : OffsetArg("Pacific/Auckland");
    std::string frame(reinterpret_cast<const char*>(data + 1), size - 1);

    // As it is: the checks must fail cleanly or pass.
    try {
        cmdstructcheck_decoder(frame);
        pvt0_utctime_decoder(frame, offset);
    } catch (const std::exception&) {
    }
    if (frame.size() >= 5) {
        frame[0] = 'i';
        frame[1] = 'b';
        frame.back() =
            static_cast<char>(getlrc(std::string_view(frame).substr(0, frame.size() - 1)));
        cmdstructcheck_decoder(frame);  // must pass now
    }
    for (int id = 0; id < 256; ++id) {
        if (const RecordDecoder decoder = get_decoder(id))
            decode_quietly(decoder, frame, offset, clock);
    }
    // The same bytes as Base64 text, and the raw input read as (lenient) Base64 text.
    decode_quietly(pvt0_decoder, Base64Frame{base64_encode(frame)}, offset, clock);
    try {
        const std::string bytes =
            base64_decode(std::string_view(reinterpret_cast<const char*>(data), size));
        if (bytes.size() > size) std::abort();
    } catch (const Base64Error&) {
    }
    return 0;
}
