#pragma once
// The one dynamic value type: insertion order is kept, null stands for none.
#include <nlohmann/json.hpp>

namespace kelvo {
using Json = nlohmann::ordered_json;
}  // namespace kelvo
