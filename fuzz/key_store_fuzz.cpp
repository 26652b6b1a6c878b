// The key store's file reader: a file from disk in either store form (first byte: 0 plain
// CBOR, 1 encoded JSON text), damaged or planted in any way.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/store_codec.h"

using namespace kelvo;

namespace {

// Nesting of lists and maps, counted without recursion.
std::size_t depth_of(const Json& value) {
    std::size_t deepest = 0;
    std::vector<std::pair<const Json*, std::size_t>> open{{&value, 0}};
    while (!open.empty()) {
        const auto [item, depth] = open.back();
        open.pop_back();
        if (!item->is_structured()) continue;
        deepest = std::max(deepest, depth + 1);
        for (const auto& member : *item) open.push_back({&member, depth + 1});
    }
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool encoded = data[0] & 1;
    const std::string_view content(reinterpret_cast<const char*>(data + 1), size - 1);
    // Never throws, whatever the content (an exception here ends the run as a crash).
    const std::optional<Json> value = decode_store(content, encoded);
    if (!encoded && cbor_item_is_sound(content) == false && value) std::abort();
    if (!value) return 0;
    if (depth_of(*value) > kMaxStoreDepth + 1) std::abort();
    // What was read is written back in a form that reads as the same value: writing it again
    // gives the same bytes (a byte comparison, so that NaN counts as itself).
    const std::string written = encode_store(*value, encoded);
    const std::optional<Json> again = decode_store(written, encoded);
    if (!again || encode_store(*again, encoded) != written) std::abort();
    return 0;
}
