#include "devices/shared/earlier_upload.h"

namespace kelvo {

Edge earlier_upload_edge(const ClearanceGuard& guard, Json& key_slot,
                         const std::function<void(const std::string&)>& info) {
    const auto earlier = guard.uploaded_earlier();
    if (!earlier) return std::nullopt;
    if (earlier->acknowledged) {
        info("already uploaded as " + earlier->key + " and acknowledged: not uploaded again");
        return "skipupload";
    }
    info("already uploaded as " + earlier->key + ": not uploaded again, only finalized");
    key_slot = earlier->key;
    return "uploaded";
}

}  // namespace kelvo
