// The upload (payload, name, credentials, PUT, completion call) and the erase.
#include "devices/kelvo1/fsm_reader.h"

#include <filesystem>
#include <fstream>

#include "cloud/codec.h"
#include "cloud/stats_server.h"
#include "core/build_config.h"
#include "core/global_pickle.h"
#include "core/json_text.h"
#include "core/sandbox_path.h"
#include "core/thread.h"
#include "core/wait.h"
#include "devices/kelvo1/replies.h"
#include "devices/shared/gpsd_upload.h"
#include "devices/shared/resting_status.h"
#include "devices/shared/sensor_readers.h"
#include "devices/shared/upload_credentials.h"
#include "devices/shared/upload_road.h"
#include "devices/shared/work_helpers.h"
#include "engine/device_list.h"
#include "engine/permit.h"
#include "engine/semaphores.h"
#include "engine/state_rows.h"
#include "formats/json_forms.h"

namespace kelvo::kelvo1 {

namespace {

std::string temporary_directory() {
    try {
        const std::string path = SandboxPath(true);
        std::filesystem::create_directories(path);
        return path;
    } catch (const std::exception&) {
        return std::filesystem::temp_directory_path().string();
    }
}

}  // namespace

Edge FsmReader::_preupload() {
    // Decided on what was downloaded: anything besides the end-of-data sentence is uploaded.
    if (only_end_of_data(diskfifo)) return "skipupload";
    // Without the network the data stays on the sensor (the erase is refused); the row says so.
    if (buildconfig().disablenetwork) return "skipupload";
    if (Edge edge = earlier_upload_edge(guard, fsmdic["s3filenamegz"],
                                        [this](const std::string& m) { info(m); }))
        return edge;
    if (!fsmdic.contains("syncdates") || !fsmdic["syncdates"].is_array())
        fail("no download in this run: nothing to upload");
    const Json user = userid();
    if (!is_name_safe(user)) fail("owner id " + user.dump() + " cannot name an upload");
    const StatsServer server(statsserver_baseurl(), &logger);
    const Json syncdates = fsmdic["syncdates"];
    if (!syncdates.empty()) {
        info("Adding GPSSession dates:" + syncdates.dump());
        if (!is_2xx(server.create_gpssessionsfromdates(user, syncdates))) {
            row.set_status("Could Not Reach Server");
            fail("Could Not Reach Server");
        }
    }
    remove_temporary_files();
    const std::string name = upload_name(
        guard, ".gz", [&] { return issue_gpsd_name(user, fsmdic.value("timezone", Json())); },
        [this](const std::string& m) { info(m); });
    const std::filesystem::path temp = temporary_directory();
    fsmdic["s3filename"] = name;
    fsmdic["s3filenamegz"] = name + ".gz";
    fsmdic["paths3filename"] = (temp / name).string();
    fsmdic["paths3filenamegz"] = (temp / (name + ".gz")).string();
    datadump = upload_payload_text(diskfifo.array(), upload_meta(fsmdic), "kelvo",
                                   fsmdic.value("syncstamp", Json()), user);
    {
        std::ofstream text(fsmdic["paths3filename"].get<std::string>(),
                           std::ios::binary | std::ios::trunc);
        text.write(datadump.data(), static_cast<std::streamsize>(datadump.size()));
        const std::string gz = gzip_compress(datadump);
        std::ofstream packed(fsmdic["paths3filenamegz"].get<std::string>(),
                             std::ios::binary | std::ios::trunc);
        packed.write(gz.data(), static_cast<std::streamsize>(gz.size()));
        if (!text || !packed) fail("could not write the temporary upload files");
    }
    if (buildconfig().devmode) {
        // A readable copy for the developer; it stays after the upload.
        const std::string readable = pretty(Json::parse(datadump));
        std::ofstream copy(temp / ("d" + name), std::ios::binary | std::ios::trunc);
        copy.write(readable.data(), static_cast<std::streamsize>(readable.size()));
        if (!copy) warn("could not write the developer copy d" + name);
    }
    const auto numchunks = (diskfifo.N() + kChunkSizeUpload - 1) / kChunkSizeUpload;
    if (!is_2xx(server.chunkgroups(user, Json(numchunks), std::nullopt))) {
        row.set_status("Could Not Reach Server");
        fail("Could Not Reach Server");
    }
    return "next";
}

Edge FsmReader::_s3getcredentials() {
    DeviceRowOf rowcalls(row);
    credentials_ = fetch_upload_credentials(*this, rowcalls);
    return "next";
}

Edge FsmReader::_s3upload() {
    Permit permit = take_permit(KelvoSyncerUploadSemaphore(), {.on_wait = [this] {
                                    row.set_progress(1.0);
                                    row.set_status("Upload Wait");
                                    row.stop_progressspinner();
                                }});
    row.start_progressspinner();
    row.set_status("Uploading");
    info("Upload");
    if (!credentials_) return "s3getcredentials";
    // The next name when the current one holds another object; the payload names its object.
    auto rename = [this] {
        const Json user = userid();
        const std::string name = issue_gpsd_name(user, fsmdic.value("timezone", Json()));
        fsmdic["s3filename"] = name;
        fsmdic["s3filenamegz"] = name + ".gz";
        datadump = upload_payload_text(diskfifo.array(), upload_meta(fsmdic), "kelvo",
                                       fsmdic.value("syncstamp", Json()), user);
        return name + ".gz";
    };
    // The key pair alone; the region the credentials name, when they name one (a signature
    // for another region is refused).
    put_upload(guard,
               {.key = fsmdic.value("s3filenamegz", ""),
                .bytes = &datadump,
                .already_encoded = false,
                .digest = std::nullopt,
                .rename = rename},
               {.bucket = credentials_->bucket,
                .aws_key = credentials_->accesskey,
                .aws_secret = credentials_->secretkey,
                .region = credentials_->region,
                .resource = nullptr},
               [this](const std::string& m) { info(m); });
    remove_temporary_files();
    datadump.clear();
    datadump.shrink_to_fit();
    return "next";
}

Edge FsmReader::_s3uploadcomplete() {
    sleep_seconds(1);
    const std::string key = fsmdic.value("s3filenamegz", "");
    const RequestResult reply =
        StatsServer(statsserver_baseurl(), &logger).gpsduploadcomplete(userid(), key);
    if (!completion_answered(guard, key, reply)) fail("Could Not Reach Server");
    return "next";
}

void FsmReader::remove_temporary_files() {
    for (const char* key : {"paths3filename", "paths3filenamegz"}) {
        if (!fsmdic.contains(key) || !fsmdic[key].is_string()) continue;
        std::error_code ignored;
        std::filesystem::remove(fsmdic[key].get<std::string>(), ignored);
    }
}

Edge FsmReader::_go() {
    if (buildconfig().debugmode_dontcleardata) return "next";
    if (erased_) return "next";
    erased_ =
        guard.erase("go", [this] { command("\ngo\n", "<go", "-ok-", timing.serialtimeoutcmd, 1); });
    // Refused: the sensor keeps its data (the guard logged why), the road goes on and the row
    // says so once it rests.
    return "next";
}

DataFate FsmReader::fate() const {
    // Whatever way the road came (erased, refused, or no download at all), the guard's
    // decision tells whether the sensor still holds data that is not safe; an erase went out
    // only when it allowed it.
    return data_fate(guard, {.erased = erased_});
}

}  // namespace kelvo::kelvo1
