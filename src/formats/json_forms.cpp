#include "formats/json_forms.h"

#include <utility>

#include "core/json_text.h"

namespace kelvo {
namespace {

const JsonTextStyle kSavedFileStyle{.sort_keys = true,
                                    .indent = 4,
                                    .item_separator = ",",
                                    .key_separator = ":",
                                    .ensure_ascii = true};
const JsonTextStyle kPayloadStyle{.sort_keys = false,
                                  .indent = -1,
                                  .item_separator = ", ",
                                  .key_separator = ": ",
                                  .ensure_ascii = true};

}  // namespace

std::string savedfile_json_text(const Json& value) {
    return json_text(value, kSavedFileStyle);
}

std::string payload_json_text(const Json& value) {
    return json_text(value, kPayloadStyle);
}

std::string upload_payload_text(std::vector<Json>& gpss, const Json& meta, const Json& fixsource,
                                const Json& syncstamp, const Json& user) {
    Json payload = Json::object();
    payload["gpss"] = Json::array();
    payload["meta"] = meta;
    payload["fixsource"] = fixsource;
    payload["syncstamp"] = syncstamp;
    payload["user"] = user;
    auto& lent = payload["gpss"].get_ref<Json::array_t&>();
    lent = std::move(gpss);
    struct HandBack {
        std::vector<Json>& owner;
        Json::array_t& lent;
        ~HandBack() { owner = std::move(lent); }
    } hand_back{gpss, lent};
    return payload_json_text(payload);
}

}  // namespace kelvo
