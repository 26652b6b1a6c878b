// What a first- or second-generation sensor answers to "ver" and "status", through the
// readers the state machines use on it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/disk_fifo.h"
#include "devices/kelvo1/kelvo1_replies.h"
#include "devices/kelvo2/kelvo2_replies.h"

using namespace kelvo;

namespace {

// An identification only from the serial, numbers and flag its reply carries.
template <typename Reply>
void check_ver(const std::optional<Reply>& ver, std::string_view reply) {
    if (!ver) return;
    if (ver->serial.empty() || reply.find(ver->serial) == std::string_view::npos) std::abort();
    if (ver->inbootloader != says_bootloader(reply)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view reply(reinterpret_cast<const char*>(data), size);
    check_ver(parse_ver_reply(reply), reply);
    check_ver(kelvo1::parse_ver_reply(reply), reply);

    for (const auto* keys : {&kelvo2_status_keys(), &kelvo1::kelvo1_status_keys()}) {
        for (const std::string& key : *keys) {
            const Json value = status_value(reply, key);
            // A value is a number or the text of one line.
            if (value.is_string() && value.get<std::string>().find('\n') != std::string::npos)
                std::abort();
            if (!value.is_null() && !value.is_string() && !value.is_number_integer()) std::abort();
        }
    }
    charge_display(status_value(reply, "pstat"));

    // The same text as a first-generation download chunk.
    DiskFIFO buffer;
    Json syncdates = Json::array();
    const auto chunk = kelvo1::take_sentence_chunk(reply, buffer, syncdates, 3600);
    if (chunk.stored != buffer.N()) std::abort();
    // A chunk of nothing but the end sentence leaves nothing to upload.
    if (chunk.stored == 1 && chunk.end_of_data && !kelvo1::only_end_of_data(buffer)) std::abort();
    return 0;
}
