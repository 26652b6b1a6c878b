/*
 * Keeps one download from being stored in S3 twice or over another object, going by what the guard
 * recorded about earlier sends. A stored upload becomes an edge past the sending; an unanswered
 * one gives its name back for reuse; otherwise a new name is issued. The sending loop reports to
 * the guard before and after each attempt.
 */
#include "devices/shared/earlier_upload.h"

#include "cloud/s3_transfer.h"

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
    // The size must exceed the suffix, so a key that is nothing but the suffix goes on to issue()
    // instead of giving an empty name.
    if (key && key->size() > key_suffix.size() && key->ends_with(key_suffix)) {
        info("sent earlier as " + *key + " without an answer: sent again under the same key");
        return key->substr(0, key->size() - key_suffix.size());
    }
    return issue();
}

std::string upload_without_replacing(
    ClearanceGuard& guard, std::string key, const std::string& fallback_digest,
    const std::function<std::string()>& next_key,
    const std::function<void(const std::string& key, const std::string& digest)>& send,
    const std::function<void(const std::string&)>& info) {
    // A few names: each taken one is a rare coincidence; past that, the state's retry decides.
    constexpr int kNames = 5;
    const std::string digest = guard.download_digest().value_or(fallback_digest);
    for (int name = 1;; ++name) {
        // Recorded before the send, so a run cut off in between still leaves a trace of the key.
        guard.upload_sending(key);
        try {
            send(key, digest);
        } catch (const S3KeyTaken&) {
            guard.upload_name_taken(key);
            // The fifth taken name rethrows S3KeyTaken, so next_key() is called at most four
            // times.
            if (name >= kNames) throw;
            info(key + " holds another object: uploaded under a new name");
            key = next_key();
            continue;
        }
        guard.upload_stored(key);
        return key;
    }
}

}  // namespace kelvo
