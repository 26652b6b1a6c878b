// The upload: its name, the credentials, the PUT, the completion call, and the clear.
#include "devices/kelvo3/fsm_reader.h"

#include "cloud/server_request.h"
#include "cloud/stats_server.h"
#include "core/build_config.h"
#include "core/redaction.h"
#include "core/thread.h"
#include "core/utc_time.h"
#include "devices/kelvo3/sensor_settings.h"
#include "devices/kelvo3/state_helpers.h"
#include "devices/shared/resting_status.h"
#include "devices/shared/upload_road.h"
#include "engine/event_loop.h"
#include "engine/issued_names.h"
#include "engine/semaphores.h"
#include "engine/state_rows.h"
#include "serial/serial_context.h"
#include "serial/system_port.h"

namespace kelvo::kelvo3 {

// Settles the object name and announces the upload to the server before any credentials are
// fetched. The name is left in fsmdic, where _s3upload and _s3uploadcomplete pick it up.
asio::awaitable<Edge> FsmReader::_preupload() {
    // With nothing dumped the road still runs through the upload states; _s3upload and
    // _s3uploadcomplete make the same test and pass on to clear.
    if (datadump.empty()) co_return "next";
    // Asked before a new name is made, so that an upload already under way or finished under the
    // stored name decides the way out.
    if (Edge edge = earlier_upload_edge(guard, fsmdic["s3filename"],
                                        [this](const std::string& m) { info(m); }))
        co_return edge;
    co_await row.set_flashid_en(false);
    const std::string owner = *owner_id_text(srv()["userid"]);
    const Json timezone = srv().value("timezone", Json());
    const std::string name = upload_name(
        guard, "",
        [&] {
            // Names carry whole seconds, so two for the same owner in one second would be equal.
            // The second therefore comes from issued_s3names and not from the clock.
            return issued_s3names().issue([&](std::int64_t second) {
                return t3_object_name(owner, static_cast<double>(second), timezone);
            });
        },
        [this](const std::string& m) { info(m); });
    // Stored before the call below, because fsmdic is part of what that call sends.
    fsmdic["s3filename"] = name;
    const RequestResult result = StatsServer(statsserver_baseurl(), &logger)
                                     .chunkgroups(srv()["userid"], std::nullopt, redacted(fsmdic));
    if (!result.issuccess) {
        co_await show_server_unreachable();
        throw StateFailed("Could not reach server");
    }
    co_return "next";
}

// Fills s3_credentials and s3_resource for _s3upload. Without network it returns at once and
// leaves both untouched.
asio::awaitable<Edge> FsmReader::_s3getcredentials() {
    if (buildconfig().disablenetwork) co_return "next";
    co_await row.set_status(std::string("Getting credentials"));
    co_await row.set_flashid_en(false);
    co_await row.start_progressspinner();
    const RequestResult result = StatsServer(statsserver_baseurl(), &logger).uploadcredentials();
    if (result.code == 401 || result.code == 403) {
        co_await row.set_status(std::string("Bad User/Password"));
        // A failed state is run again, so this pause spaces out the attempts while the server
        // keeps refusing.
        co_await async_sleep_seconds(kRefusedCredentialsPause);
        throw StateFailed("credentials refused: " + std::to_string(*result.code));
    }
    if (!result.issuccess || !result.json.is_object()) {
        co_await show_server_unreachable();
        throw StateFailed("Could not reach server");
    }
    Json& s3 = s3_credentials;
    // A missing entry becomes null here and is caught by the string tests below. The region is not
    // among those tests, since it has a default.
    for (const char* key : {"accesskey", "secretkey", "bucket", "region"})
        s3[key] = result.json.value(key, Json());
    // fsmdic gets only the bucket and region: _preupload sends that dictionary to the server, and
    // the two keys stay in s3_credentials.
    fsmdic["s3"] = Json{{"bucket", s3["bucket"]}, {"region", s3["region"]}};
    if (!s3["accesskey"].is_string() || !s3["secretkey"].is_string() || !s3["bucket"].is_string())
        throw StateFailed("credentials incomplete");
    co_await row.set_status(std::string("Connecting to S3"));
    const std::string region =
        s3["region"].is_string() ? s3["region"].get<std::string>() : kDefaultS3Region;
    s3_resource = get_s3_resource(s3["accesskey"].get<std::string>(),
                                  s3["secretkey"].get<std::string>(), region);
    co_return "next";
}

// Sends the dump under the name in fsmdic. The permit is a local variable, so it lives until the
// state ends, including the pause after a failure.
asio::awaitable<Edge> FsmReader::_s3upload() {
    if (datadump.empty()) co_return "next";
    co_await row.set_status(std::string("Upload"));
    co_await row.set_flashid_en(false);
    Permit permit = co_await wait_permit(KelvoSyncerUploadSemaphore(), "Upload Wait", true, false);
    co_await row.start_progressspinner();
    co_await row.set_status(std::string("Uploading"));
    info("Upload");
    const std::string key = fsmdic["s3filename"].get<std::string>();
    // The next name when the current one holds another object.
    auto rename = [this] {
        const std::string owner = *owner_id_text(srv()["userid"]);
        const Json timezone = srv().value("timezone", Json());
        const std::string name = issued_s3names().issue([&](std::int64_t second) {
            return t3_object_name(owner, static_cast<double>(second), timezone);
        });
        // Replaces the stored name as well, so that _s3uploadcomplete reports the object that was
        // really written. The local key above still holds the old name.
        fsmdic["s3filename"] = name;
        return name;
    };
    // C++ does not allow co_await inside a catch handler, so the handler only sets this flag and
    // the status text and pause follow after it.
    bool failed = false;
    try {
        const Json& s3 = s3_credentials;
        const std::string region =
            s3["region"].is_string() ? s3["region"].get<std::string>() : kDefaultS3Region;
        // datadump goes in by address, so it must stay unchanged during the call. The credentials
        // are read inside the try too, so one of the wrong type ends as a failed upload.
        put_upload(guard,
                   {.key = key,
                    .bytes = &datadump,
                    .already_encoded = true,
                    .digest = dump_digest_,
                    .rename = rename},
                   {.bucket = s3["bucket"].get<std::string>(),
                    .aws_key = s3["accesskey"].get<std::string>(),
                    .aws_secret = s3["secretkey"].get<std::string>(),
                    .region = region,
                    .resource = s3_resource},
                   [this](const std::string& m) { info(m); });
    } catch (const std::exception& e) {
        warn(std::string("s3 upload: ") + e.what());
        failed = true;
    }
    if (failed) {
        co_await row.set_status(s3_unreachable_text());
        co_await async_sleep_seconds(5.0);
        throw StateFailed("s3 upload failed");
    }
    co_return "next";
}

// Tells the server which object is complete, then gives up the dump. If the answer does not count
// as one, the throw leaves datadump filled, so the repeated state makes the call again instead of
// taking the empty-dump exit to clear.
asio::awaitable<Edge> FsmReader::_s3uploadcomplete() {
    if (datadump.empty()) co_return "next";
    Permit permit = co_await wait_permit(KelvoSyncerUploadSemaphore(), "Upload Wait", true, false);
    co_await row.set_flashid_en(false);
    co_await row.set_status(std::string("Finalizing"));
    const std::string key = fsmdic["s3filename"].get<std::string>();
    const RequestResult result =
        StatsServer(statsserver_baseurl(), &logger).kelvo3_uploadcomplete(srv()["userid"], key);
    if (!completion_answered(guard, key, result)) throw StateFailed("Could not reach server");
    // Swapping with a temporary gives the memory back, whereas clear() would usually keep the
    // capacity. From here on an empty datadump means there is nothing left to upload.
    std::string().swap(datadump);
    co_return "next";
}

// The erase command is handed to guard as a function instead of being sent directly. The debug
// switch is tested first, so guard is not even asked when data is to be kept.
asio::awaitable<Edge> FsmReader::_clear() {
    if (buildconfig().debugmode_dontcleardata) {
        info("don't clear data, skipping...");
        co_return "next";
    }
    // The lambda is a coroutine whose captured this lives in the closure object. The closure lasts
    // until this co_await expression ends, so the work must not be started later than that.
    co_await guard.erase_async("clear", [this]() -> asio::awaitable<void> {
        co_await row.set_status(std::string("Clearing"));
        const auto reply = co_await pingpong_oneline("clear\n", "ackclear");
        // A missing reply is logged as an empty text and does not fail the state by itself.
        info("clear " + reply.value_or(""));
    });
    co_return "next";
}

}  // namespace kelvo::kelvo3
