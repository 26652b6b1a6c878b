#pragma once
// A download that an earlier run of the same sensor already put in S3 is not uploaded again.
#include <functional>
#include <string>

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

}  // namespace kelvo
