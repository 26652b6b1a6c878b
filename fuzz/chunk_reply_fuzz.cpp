// One chunk reply through the download's framer and checks, then the stored records through
// the offline decoding, as the program does with what a sensor sends.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/base64.h"
#include "core/disk_fifo.h"
#include "formats/chunk_reply.h"
#include "formats/frame_checks.h"
#include "formats/saved_records.h"

using namespace kelvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view reply(reinterpret_cast<const char*>(data), size);
    DiskFIFO buffer;
    Json syncdates = Json::array();
    process_sentence(reply, buffer, syncdates,
                     [&](FrameNote, const Frame& frame, std::string_view) {
                         // Every frame lies inside the reply.
                         if (frame.bytes.data() < reply.data() ||
                             frame.bytes.data() + frame.bytes.size() > reply.data() + reply.size())
                             std::abort();
                     });
    // Every stored element is a sound frame again after its Base64 round trip.
    for (const Json& element : buffer.array()) {
        cmdstructcheck_decoder(element);
        if (!element.get_ref<const std::string&>().ends_with('\n')) std::abort();
    }
    for (const Json& date : syncdates) {
        if (date.get_ref<const std::string&>().size() != 10) std::abort();
    }
    saved_records(buffer.array(), 3600, DecodeClock::fixed(1717200000.0));
    return 0;
}
