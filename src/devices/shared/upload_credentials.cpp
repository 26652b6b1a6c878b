/*
 * Takes an upload permit, asks the stats server for the upload keys while holding it, and turns
 * the reply into credentials or an exception, showing the wait and any failure on the device's
 * row. The permit covers the request and the checks of the reply; only a refusal gives it back
 * early.
 */
#include "devices/shared/upload_credentials.h"

#include <stdexcept>

#include "cloud/s3_transfer.h"
#include "cloud/stats_server.h"
#include "core/wait.h"
#include "engine/permit.h"
#include "engine/semaphores.h"

namespace kelvo {

S3Credentials fetch_upload_credentials(FsmBase& fsm, DeviceRow& row) {
    Permit permit = take_permit(KelvoSyncerUploadSemaphore(), {.on_wait = [&row] {
                                    row.set_progress(1.0);
                                    row.set_status("Upload Wait");
                                    row.stop_progressspinner();
                                }});
    row.start_progressspinner();
    const RequestResult reply = StatsServer(statsserver_baseurl(), &fsm.logger).uploadcredentials();
    if (reply.code == 401 || reply.code == 403) {
        row.set_status("Bad User/Password");
        // Given back before the sleep, so other uploads need not wait those seconds for the slot.
        permit.release();
        sleep_seconds(9);
        throw std::runtime_error("Bad User/Password");
    }
    // A reply that is no object, a missing key and a value that is not a string all read as empty,
    // so the check below covers them too.
    auto text = [&](const char* key) {
        const Json value = reply.json.is_object() ? reply.json.value(key, Json()) : Json();
        return value.is_string() ? value.get<std::string>() : std::string();
    };
    if (!(reply.code && *reply.code >= 200 && *reply.code <= 299) || text("accesskey").empty() ||
        text("secretkey").empty() || text("bucket").empty()) {
        row.set_status("Could Not Reach Server");
        throw std::runtime_error("Could Not Reach Server");
    }
    return S3Credentials{text("accesskey"), text("secretkey"), text("bucket"),
                         text("region").empty() ? kDefaultS3Region : text("region")};
}

}  // namespace kelvo
