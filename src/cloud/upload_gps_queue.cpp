/*
 * Sends one batch of position points as a JSON POST and retries until the server accepts it,
 * refuses it for good, or the attempts run out. UploadGPSQueue does the work on the calling thread
 * and reports failure by exception. The thread variant wraps it, and there failures end up in the
 * log.
 */
#include "cloud/upload_gps_queue.h"

#include <cstdio>

#include "cloud/server_request.h"
#include "cloud/stats_server.h"
#include "cloud/url_lib.h"
#include "core/logger.h"
#include "core/utc_time.h"
#include "core/wait.h"

namespace kelvo {
namespace {

constexpr double kUploadTimeout = 3.0;

// Tells whether a JSON value counts as missing: null, "", 0, 0.0, false, and an empty array or
// object all do.
bool empty_value(const Json& value) {
    if (value.is_null()) return true;
    if (value.is_string()) return value.get_ref<const std::string&>().empty();
    if (value.is_number()) return value == 0;
    if (value.is_boolean()) return !value.get<bool>();
    return value.empty();
}

}  // namespace

bool UploadGPSQueue(const UploadGPSArgs& args) {
    const Logger logger("UploadGPSQueue");
    // Checked before the empty-batch test below, so missing arguments give false even when there
    // are no points.
    if (args.userid.is_null() || args.baseurl.empty() || args.sandboxpath.empty() ||
        empty_value(args.chunkgroupid)) {
        logger.error("Missing args", false);
        return false;
    }

    // A stamp that cannot be read does not stop the upload; the current time takes its place.
    std::optional<UtcTime> stamp = sanitize_utctime(args.stamp, {}, false);
    if (!stamp) stamp = UtcTime();

    Json body = Json::object();
    body["user"] = args.userid;
    body["fixsource"] = args.fixsource;
    body["chunkgroup"] = args.chunkgroupid;
    body["chunkclientcount"] = args.chunkclientcount;
    body["stamp"] = stamp->str();
    body["meta"] = args.meta;
    if (args.gpss.empty()) return true;
    body["gpss"] = args.gpss;
    body["async"] = args._async;

    UrlLib client(args.baseurl);
    UrlOpenArgs request;
    request.url = statspath::postdatauser;
    request.method = "POST";
    request.contenttype = "application/json";
    request.data = std::move(body);
    request.timeout = kUploadTimeout;

    // Stays empty when no attempt got a reply. A value left by an earlier attempt is a failing
    // one, because success leaves the loop.
    std::optional<long> status;
    for (int attempt = 0; attempt < args.retries; ++attempt) {
        try {
            status = client.open(request).code;
            // These two replies end the loop without another attempt and then fail the final
            // check. Other codes outside 200-299, such as 503, are thrown so that they take the
            // same retry path as a transport error.
            if (*status == 400 || *status == 401) break;
            if (*status < 200 || *status > 299) throw ServerResponseError(*status);
            break;
        } catch (const std::exception& error) {
            logger.error(std::string("Upload attempt failed: ") + error.what(), false);
            if (args.userstatusfn) {
                // A failing status callback must not end the retries, so its exception is printed
                // and dropped.
                try {
                    args.userstatusfn("Uploading-Unreachable-Retry");
                } catch (const std::exception& statuserror) {
                    std::fprintf(stderr, "%s\n", statuserror.what());
                }
            }
            sleep_seconds(args.retrydelay);
        }
    }
    // Also reached with no status at all, for example when retries is 0.
    if (!status || *status < 200 || *status > 299) throw UploadGPSFailed();
    logger.info("Uploaded " + std::to_string(args.gpss.size()) + " GPS points");
    return true;
}

ThreadHandle UploadGPSQueueThread(UploadGPSArgs args) {
    const UploadGPSArgs defaults;
    args.retries = defaults.retries;
    args.retrydelay = defaults.retrydelay;
    args.userstatusfn = nullptr;
    return Thread::start(
        [args = std::move(args)] {
            const Logger logger("UploadGPSQueue");
            try {
                UploadGPSQueue(args);
            } catch (const ThreadStop&) {
                // Rethrown after logging, so that the stop still leaves the thread function; other
                // exceptions end here.
                logger.warning("SystemExit");
                throw;
            } catch (const std::exception& error) {
                logger.error(error.what());
            }
        },
        "UploadGPSQueueThread");
}

}  // namespace kelvo
