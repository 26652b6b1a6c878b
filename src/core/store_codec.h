#pragma once
// The content of a key store file. A plain store keeps its value as CBOR (it carries byte
// strings); an encoded store keeps the value's JSON text as upper-case hexadecimal of its
// UTF-8 bytes. Files come from disk and may be damaged in any way: reading one never throws,
// never allocates more than the file's size promises and never recurses deeper than
// kMaxStoreDepth.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace kelvo {

// Nesting of lists and maps a store value may have (the stores hold a few levels).
inline constexpr std::size_t kMaxStoreDepth = 64;

// The file content for value. An encoded store's value must hold no byte strings (checked by
// the caller).
std::string encode_store(const Json& value, bool encoded);

// The value of a file's content; none when it is damaged.
std::optional<Json> decode_store(std::string_view content, bool encoded);

// Whether data is exactly one CBOR item as the store writes them: definite lengths that fit
// in the data, text in UTF-8, nesting within kMaxStoreDepth, nothing after it.
bool cbor_item_is_sound(std::string_view data);

}  // namespace kelvo
