/*
 * Decides whether a download still needs uploading, picks its key and sends it, reporting the
 * steps to a shared ClearanceGuard. put_upload wraps the S3 call in a callback for
 * upload_without_replacing, which opens one UploadSend per attempt; that object's destructor
 * records a failure unless the attempt was marked otherwise. completion_answered records the reply
 * to the later completion call.
 */
#include "devices/shared/upload_road.h"

#include <utility>

#include "engine/upload_ledger.h"

namespace kelvo {

Edge earlier_upload_edge(const ClearanceGuard& guard, Json& key_slot, const UploadLog& info) {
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
                        const std::function<std::string()>& issue, const UploadLog& info) {
    const auto key = guard.unanswered_upload_key();
    // The key must be longer than the suffix, so the name cut from it is never empty: with the
    // suffix ".json", "a7.json" gives "a7", while ".json" alone gets a new name.
    if (key && key->size() > key_suffix.size() && key->ends_with(key_suffix)) {
        info("sent earlier as " + *key + " without an answer: sent again under the same key");
        return key->substr(0, key->size() - key_suffix.size());
    }
    return issue();
}

UploadSend::UploadSend(ClearanceGuard& guard, std::string key)
    : guard_(guard), key_(std::move(key)) {
    guard_.upload_sending(key_);
}

UploadSend::~UploadSend() {
    if (finished_) return;
    try {
        guard_.upload_failed(key_, why_.empty() ? "the send did not finish" : why_);
    } catch (...) {
        // A destructor raises nothing; the guard records in memory and logs only.
    }
}

void UploadSend::stored() {
    // The guard is told first: should that call throw, finished_ is still false and the destructor
    // records a failure.
    guard_.upload_stored(key_);
    finished_ = true;
}

void UploadSend::name_taken() {
    // Records the failure of this key itself.
    guard_.upload_name_taken(key_);
    finished_ = true;
}

void UploadSend::failed(std::string why) {
    // Only keeps the reason; finished_ stays false, so the destructor makes the record.
    why_ = std::move(why);
}

std::string upload_without_replacing(
    ClearanceGuard& guard, std::string key, const std::string& fallback_digest,
    const std::function<std::string()>& next_key,
    const std::function<void(const std::string& key, const std::string& digest)>& send,
    const UploadLog& info) {
    // A few names: each taken one is a rare coincidence; past that, the state's retry decides.
    constexpr int kNames = 5;
    // Taken once, before the loop, so the digest stays the same when next_key() rebuilds the
    // payload under another name.
    const std::string digest = guard.download_digest().value_or(fallback_digest);
    for (int name = 1;; ++name) {
        // Gets its own copy of the key, since key is reassigned below while step still exists.
        UploadSend step(guard, key);
        try {
            send(key, digest);
        } catch (const S3KeyTaken&) {
            step.name_taken();
            // The fifth taken name passes the exception on, so at most four new names are issued.
            if (name >= kNames) throw;
            info(key + " holds another object: uploaded under a new name");
            key = next_key();
            continue;
        } catch (const std::exception& e) {
            step.failed(e.what());
            throw;
        }
        step.stored();
        return key;
    }
}

std::string put_upload(ClearanceGuard& guard, const UploadPayload& payload,
                       const UploadEndpoint& endpoint, const UploadLog& info) {
    return upload_without_replacing(
        guard, payload.key, payload.digest ? *payload.digest : UploadLedger::digest(*payload.bytes),
        payload.rename,
        [&](const std::string& key, const std::string& digest) {
            // payload.bytes is dereferenced at each send, so a send after a rename takes the
            // rebuilt content; the pointer must stay valid until the last one.
            s3upload(S3UploadArgs{.key_name = key,
                                  .bucket_name = endpoint.bucket,
                                  .bytes_buff = *payload.bytes,
                                  .content_encoding = "gzip",
                                  .content_type = "json",
                                  .aws_key = endpoint.aws_key,
                                  .aws_secret = endpoint.aws_secret,
                                  .aws_region = endpoint.region,
                                  .s3_resource = endpoint.resource,
                                  .already_encoded = payload.already_encoded,
                                  .exclusive_digest = digest});
        },
        info);
}

bool completion_answered(ClearanceGuard& guard, const std::string& key,
                         const RequestResult& reply) {
    // Any code is recorded, but only 200 counts as taken: a 204 or a 500 reaches the guard and
    // still returns false.
    if (reply.code) guard.upload_acknowledged(key, static_cast<int>(*reply.code));
    return reply.code == 200;
}

}  // namespace kelvo
