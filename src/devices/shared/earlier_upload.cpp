#include "devices/shared/earlier_upload.h"

namespace kelvo {

Edge earlier_upload_edge(const ClearanceGuard& guard, Json& key_slot,
                         const std::function<void(const std::string&)>& info) {
    const auto earlier = guard.uploaded_earlier();
    if (!earlier) return std::nullopt;
    if (earlier->stage == UploadStage::acknowledged) {
        info("already uploaded as " + earlier->key + " and acknowledged: not uploaded again");
        return "skipupload";
    }
    info("already uploaded as " + earlier->key + ": not uploaded again, only finalized");
    key_slot = earlier->key;
    return "uploaded";
}

std::string upload_name(const ClearanceGuard& guard, std::string_view key_suffix,
                        const std::function<std::string()>& issue,
                        const std::function<void(const std::string&)>& info) {
    const auto key = guard.unanswered_upload_key();
    if (key && key->size() > key_suffix.size() && key->ends_with(key_suffix)) {
        info("sent earlier as " + *key + " without an answer: sent again under the same key");
        return key->substr(0, key->size() - key_suffix.size());
    }
    return issue();
}

}  // namespace kelvo
