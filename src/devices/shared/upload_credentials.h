#pragma once
// Upload credentials of the first and second generation: an upload slot ("Upload Wait" while
// waiting for one), then the stats server's key pair, bucket and region. A refused request
// (401, 403) shows "Bad User/Password" and fails no faster than every 10 s, since asking again
// at once changes nothing; any other failure shows "Could Not Reach Server". The slot is given
// back on every way out.
#include <string>

#include "devices/shared/device_row.h"
#include "engine/fsm_base.h"

namespace kelvo {

// Held apart from the state machine dictionary, which travels as `meta`; never logged.
struct S3Credentials {
    std::string accesskey;
    std::string secretkey;
    std::string bucket;
    std::string region;  // the S3 client's default region when the server names none
};

S3Credentials fetch_upload_credentials(FsmBase& fsm, DeviceRow& row);

}  // namespace kelvo
