#pragma once
// A download that an earlier run of the same sensor already put in S3 is not uploaded again.
#include <functional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "engine/clearance_guard.h"
#include "engine/state.h"

namespace kelvo {

// Where the road goes from the upload's preparation: "skipupload" when the earlier upload was
// acknowledged (straight on to the erase); "uploaded" when S3 has the object but its
// completion call is missing, with key_slot set to that object for the call; none when the
// download is to be uploaded.
Edge earlier_upload_edge(const ClearanceGuard& guard, Json& key_slot,
                         const std::function<void(const std::string&)>& info);

// The name to upload the download under: the one an earlier run sent it under without S3's
// answer when there is one (the key is that name + key_suffix), else a new one from issue().
std::string upload_name(const ClearanceGuard& guard, std::string_view key_suffix,
                        const std::function<std::string()>& issue,
                        const std::function<void(const std::string&)>& info);

// Sends the upload under key through send(key, digest) so that it never replaces another
// object: the PUT is conditional, and a key that holds another object (S3KeyTaken: another
// machine named an upload in the same second, or the hour repeated when summer time ended)
// is given up for the name next_key() issues. The digest marks the object as this download's:
// the download's own when the guard has one (an earlier run's send under the same key is then
// recognised), else fallback_digest. Each send and the store are recorded with the guard;
// returns the key that holds the upload. Other failures pass on.
std::string upload_without_replacing(
    ClearanceGuard& guard, std::string key, const std::string& fallback_digest,
    const std::function<std::string()>& next_key,
    const std::function<void(const std::string& key, const std::string& digest)>& send,
    const std::function<void(const std::string&)>& info);

}  // namespace kelvo
