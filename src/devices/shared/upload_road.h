#pragma once
// The upload road every generation travels, written once: the object's name (an upload an
// earlier run of the same sensor already put in S3 is not made again), the PUT that never
// replaces another object, the completion call, and what each step tells the clearance
// guard. A generation supplies its payload, how a new name rebuilds it, and where it goes.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/s3_transfer.h"
#include "cloud/server_request.h"
#include "core/json.h"
#include "engine/clearance_guard.h"
#include "engine/state.h"

namespace kelvo {

using UploadLog = std::function<void(const std::string&)>;

// Where the road goes from the upload's preparation: "skipupload" when the earlier upload was
// acknowledged (straight on to the erase); "uploaded" when S3 has the object but its
// completion call is missing, with key_slot set to that object for the call; none when the
// download is to be uploaded.
Edge earlier_upload_edge(const ClearanceGuard& guard, Json& key_slot, const UploadLog& info);

// The name to upload the download under: the one an earlier run sent it under without S3's
// answer when there is one (the key is that name + key_suffix), else a new one from issue().
std::string upload_name(const ClearanceGuard& guard, std::string_view key_suffix,
                        const std::function<std::string()>& issue, const UploadLog& info);

// One send of the upload under one key, begun with the guard. Its end records the failure
// unless the send was stored or its name found taken, so no way out (an error of any kind, a
// return in between) leaves the guard believing a send is still on its way.
class UploadSend {
  public:
    UploadSend(ClearanceGuard& guard, std::string key);
    ~UploadSend();
    UploadSend(const UploadSend&) = delete;
    UploadSend& operator=(const UploadSend&) = delete;

    void stored();
    void name_taken();
    // Why the send failed, for the record its end makes.
    void failed(std::string why);

  private:
    ClearanceGuard& guard_;
    std::string key_;
    std::string why_;
    bool finished_ = false;
};

// Sends the upload under key through send(key, digest) so that it never replaces another
// object: the PUT is conditional, and a key that holds another object (S3KeyTaken: another
// machine named an upload in the same second, or the hour repeated when summer time ended)
// is given up for the name next_key() issues. The digest marks the object as this download's:
// the download's own when the guard has one (an earlier run's send under the same key is then
// recognised), else fallback_digest. Each send and its outcome are recorded with the guard;
// returns the key that holds the upload. Failures pass on.
std::string upload_without_replacing(
    ClearanceGuard& guard, std::string key, const std::string& fallback_digest,
    const std::function<std::string()>& next_key,
    const std::function<void(const std::string& key, const std::string& digest)>& send,
    const UploadLog& info);

// Where an upload goes: the bucket, and the credentials' keys or a client made from them.
struct UploadEndpoint {
    std::string bucket;
    std::optional<std::string> aws_key;
    std::optional<std::string> aws_secret;
    std::string region = kDefaultS3Region;
    std::shared_ptr<S3Resource> resource;
};

// A generation's upload: the gzip JSON payload and the name it goes under.
struct UploadPayload {
    std::string key;
    // Read at each send: a new name rebuilds the payload that names its object.
    const std::string* bytes = nullptr;
    // The bytes are gzip already (compressed while they were written).
    bool already_encoded = false;
    // The digest that marks the object when the guard has none: the data's own when the bytes
    // are its compressed form; none: the digest of the bytes.
    std::optional<std::string> digest;
    // Issues the next name when key holds another object, makes the payload name it, and
    // returns the new key.
    std::function<std::string()> rename;
};

// The PUT of the road: payload to endpoint under a key no other object holds; returns that
// key. Every failure is recorded with the guard and passes on.
std::string put_upload(ClearanceGuard& guard, const UploadPayload& payload,
                       const UploadEndpoint& endpoint, const UploadLog& info);

// Records the stats server's answer to the completion call for key (no answer records
// nothing); true when it took the upload (code 200).
bool completion_answered(ClearanceGuard& guard, const std::string& key, const RequestResult& reply);

}  // namespace kelvo
