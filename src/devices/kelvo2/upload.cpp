// The upload: its payload and name, the credentials, the PUT and the completion call.
#include "devices/kelvo2/fsm_reader.h"

#include "cloud/codec.h"
#include "cloud/s3_client.h"
#include "cloud/stats_server.h"
#include "core/build_config.h"
#include "core/sandbox_path.h"
#include "core/thread.h"
#include "core/wait.h"
#include "devices/shared/gpsd_upload.h"
#include "devices/shared/sensor_readers.h"
#include "devices/shared/upload_credentials.h"
#include "devices/shared/upload_road.h"
#include "devices/shared/work_helpers.h"
#include "engine/permit.h"
#include "engine/semaphores.h"
#include "formats/json_forms.h"
#include "serial/port_listing.h"

namespace kelvo::kelvo2 {

// The early exits come in a fixed order: no records, then a name left from an earlier upload, then
// a build without network. Only after them are an owner, a server and a new name needed. A failure
// further down leaves the state by fail, and its row allows ten tries.
Edge FsmReader::_preupload() {
    if (diskfifo.N() == 0) return "skipupload";
    if (Edge edge = earlier_upload_edge(guard, fsmdic["s3filenamegz"],
                                        [this](const std::string& m) { info(m); }))
        return edge;
    if (buildconfig().disablenetwork) return "savetodisk";
    const Json user = userid();
    if (!is_name_safe(user)) fail("owner id " + user.dump() + " cannot name an upload");
    const StatsServer server(statsserver_baseurl(), &logger);
    const Json syncdates = fsmdic.value("syncdates", Json::array());
    // The session dates are registered before a name is issued or the payload built, so a server
    // that cannot be reached costs neither. The list is not cleared here, so a repeat of this
    // state sends the same dates again.
    if (syncdates.is_array() && !syncdates.empty()) {
        info("Adding GPSSession dates:" + syncdates.dump());
        if (!is_2xx(server.create_gpssessionsfromdates(user, syncdates))) {
            set_status("Could Not Reach Server");
            fail("Could Not Reach Server");
        }
    }
    // Issuing is passed as a callback, so upload_name decides whether a new name is needed at all.
    const std::string name = upload_name(
        guard, ".gz", [&] { return issue_gpsd_name(user, fsmdic.value("timezone", Json())); },
        [this](const std::string& m) { info(m); });
    std::string temppath;
    try {
        temppath = SandboxPath(true);
    } catch (const std::exception&) {
        // A missing temporary directory does not stop the upload, because _s3upload sends datadump
        // from memory and not a file at these paths.
        temppath.clear();
    }
    fsmdic["s3filename"] = name;
    fsmdic["s3filenamegz"] = name + ".gz";
    fsmdic["paths3filename"] = temppath + "/" + name;
    fsmdic["paths3filenamegz"] = temppath + "/" + name + ".gz";
    // This has to follow the name entries above, since the end of the payload is made from fsmdic
    // and names the object.
    build_upload_payload(user);
    fsmdic["chunksize_upload"] = kChunkSizeUpload;
    // Division rounded up: with a chunk size of 100, 250 records give (250 + 99) / 100 = 3 chunks,
    // and exactly 200 give 2.
    const auto numchunks = (diskfifo.N() + kChunkSizeUpload - 1) / kChunkSizeUpload;
    const RequestResult group = server.chunkgroups(user, Json(numchunks), upload_meta(fsmdic));
    if (!is_2xx(group)) {
        set_status("Could Not Reach Server");
        fail("Could Not Reach Server");
    }
    fsmdic["chunkgroup"] = group.json.is_object() ? group.json.value("id", Json()) : Json();
    return "next";
}

// The payload is a head with the records and a tail with the metadata. The records can be consumed
// only once, so the compressed stream is marked between the two. A later call, for a repeated
// state or a new name, goes back to the mark and writes just the tail again.
void FsmReader::build_upload_payload(const Json& user) {
    const std::string tail =
        upload_payload_tail(upload_meta(fsmdic), fsmdic.value("product", Json()),
                            fsmdic.value("syncstamp", Json()), user);
    if (diskfifo.consumed()) {
        if (!payload_gzip_ || !payload_gzip_->marked())
            throw std::logic_error("the records were consumed without their payload");
        payload_gzip_->refinish(datadump, tail);
        return;
    }
    // Swapping with a temporary gives the old buffer's memory back before the new payload is
    // built; clear() may keep it.
    std::string().swap(datadump);
    payload_gzip_ = std::make_unique<GzipWriter>(diskfifo.bytes() * 4 / 3);
    consume_into_upload_payload_head(diskfifo,
                                     [&](std::string_view piece) { payload_gzip_->write(piece); });
    payload_gzip_->mark();
    payload_gzip_->write(tail);
    datadump = payload_gzip_->finish();
}

// Call this only when the object is stored. Once the records are consumed and the writer is gone,
// build_upload_payload can no longer make a payload and throws.
void FsmReader::release_upload_payload() {
    std::string().swap(datadump);
    payload_gzip_.reset();
}

Edge FsmReader::_s3getcredentials() {
    if (buildconfig().disablenetwork) return "next";
    DeviceRowOf rowcalls(row);
    credentials_ = fetch_upload_credentials(*this, rowcalls);
    set_status("Connecting to S3");
    // Dropped before the new client is built, so that a failure leaves none and _s3upload comes
    // back here instead of using the old one.
    s3resource.reset();
    try {
        s3resource =
            get_s3_resource(credentials_->accesskey, credentials_->secretkey, credentials_->region);
    } catch (const std::exception& e) {
        warn(std::string("S3 client: ") + e.what());
        set_status("Unable to reach " + s3host());
        sleep_seconds(3);
        throw;
    }
    return "next";
}

Edge FsmReader::_s3upload() {
    Permit permit = take_permit(KelvoSyncerUploadSemaphore(), {.on_wait = [this] {
                                    set_progress(1.0);
                                    set_status("Upload Wait");
                                    stop_progressspinner();
                                }});
    start_progressspinner();
    set_status("Uploading");
    info("Upload");
    if (!credentials_ || !s3resource) return "s3getcredentials";
    // The next name when the current one holds another object; the payload names its object.
    auto rename = [this] {
        const Json user = userid();
        const std::string name = issue_gpsd_name(user, fsmdic.value("timezone", Json()));
        fsmdic["s3filename"] = name;
        fsmdic["s3filenamegz"] = name + ".gz";
        // The names must be set first, as the new tail is made from them. put_upload holds a
        // pointer to datadump, so the rebuilt bytes are the ones it finds there.
        build_upload_payload(user);
        return name + ".gz";
    };
    try {
        put_upload(guard,
                   {.key = fsmdic.value("s3filenamegz", ""),
                    .bytes = &datadump,
                    .already_encoded = true,
                    .digest = std::nullopt,
                    .rename = rename},
                   {.bucket = credentials_->bucket,
                    .aws_key = std::nullopt,
                    .aws_secret = std::nullopt,
                    .region = credentials_->region,
                    .resource = s3resource},
                   [this](const std::string& m) { info(m); });
    } catch (const std::exception& e) {
        warn(std::string("S3 upload: ") + e.what());
        set_status("Unable to reach " + s3host());
        sleep_seconds(3);
        const auto* refused = dynamic_cast<const S3Error*>(&e);
        if (refused && (refused->status == 401 || refused->status == 403)) {
            // The keys were refused: new ones, not the same ones again.
            credentials_.reset();
            s3resource.reset();
            return "s3getcredentials";
        }
        // Other failures keep the keys and the payload, so a later try can send the same bytes.
        throw;
    }
    permit.release();
    release_upload_payload();
    return "next";
}

Edge FsmReader::_s3uploadcomplete() {
    if (buildconfig().disablenetwork) return "next";
    sleep_seconds(1);
    // On the "uploaded" edge from _preupload this is the name of the earlier upload, and no
    // payload was built in that pass.
    const std::string key = fsmdic.value("s3filenamegz", "");
    const RequestResult reply =
        StatsServer(statsserver_baseurl(), &logger).gpsduploadcomplete(userid(), key);
    if (!completion_answered(guard, key, reply)) fail("Could Not Reach Server");
    return "next";
}

}  // namespace kelvo::kelvo2
