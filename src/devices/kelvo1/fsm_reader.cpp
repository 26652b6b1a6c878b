#include "devices/kelvo1/fsm_reader.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>

#include "cloud/codec.h"
#include "cloud/s3_transfer.h"
#include "cloud/stats_server.h"
#include "core/build_config.h"
#include "core/global_pickle.h"
#include "core/json_text.h"
#include "core/redaction.h"
#include "core/sandbox_path.h"
#include "core/text_helpers.h"
#include "core/thread.h"
#include "core/wait.h"
#include "devices/kelvo1/kelvo1_replies.h"
#include "devices/shared/firmware_fetch.h"
#include "devices/shared/gpsd_upload.h"
#include "devices/shared/owner_check.h"
#include "devices/shared/sensor_readers.h"
#include "devices/shared/server_status.h"
#include "devices/shared/upload_credentials.h"
#include "devices/shared/upload_road.h"
#include "engine/device_list.h"
#include "engine/link_errors.h"
#include "engine/permit.h"
#include "engine/semaphores.h"
#include "engine/state_rows.h"
#include "firmware/bootloader_link.h"
#include "firmware/firmware_store.h"
#include "firmware/page_transfer.h"
#include "formats/json_forms.h"

namespace kelvo::kelvo1 {

namespace {

constexpr const char* kDeviceDicStore = "devicedic";

[[noreturn]] void fail(const std::string& text) {
    throw std::runtime_error(text);
}

bool is_2xx(const RequestResult& r) {
    return r.code && *r.code >= 200 && *r.code <= 299;
}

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

FsmReader::FsmReader(std::string qnetcallback_, std::string portid_, std::string serialport_,
                     std::string commport_, std::shared_ptr<Ftd2xxLibrary> library)
    : SyncFsm("kelvo1_{}", commport_, kFirstGenerationRun),
      qnetcallback(std::move(qnetcallback_)),
      portid(std::move(portid_)),
      serialport(std::move(serialport_)),
      commport(std::move(commport_)),
      row(kelvorow_qname, qnetcallback, portid),
      guard([this](const std::string& m) { info(m); }, [this](const std::string& m) { warn(m); },
            kelvorow_qname),
      library_(std::move(library)) {
    // clang-format off
    SyncStateRows(*this)
        .row({.name = "serial", .work = bind_work(this, &FsmReader::_serial), .edges = {{"next", "ver"}}, .description = "", .retries = 999, .delay = 1})
        .row({.name = "ver", .work = bind_work(this, &FsmReader::_ver), .edges = {{"next", "serverstatus"}}, .description = "Connecting to Sensor", .retries = 999999, .delay = 1})
        .row({.name = "serverstatus", .work = bind_work(this, &FsmReader::_serverstatus), .edges = {{"next", "checkuser"}}, .description = "Checking Server", .retries = 999999, .delay = 5})
        .row({.name = "checkuser", .work = bind_work(this, &FsmReader::_checkuser), .edges = {{"next", "status"}}, .description = "Connecting to Server", .retries = 999999, .delay = 5})
        .row({.name = "status", .work = bind_work(this, &FsmReader::_status), .edges = {{"next", "syncreset"}}, .description = "Get Status", .retries = 999, .delay = 1})
        .row({.name = "syncreset", .work = bind_work(this, &FsmReader::_syncreset), .edges = {{"next", "sync"}}, .description = "", .retries = 999, .delay = 1})
        .row({.name = "sync", .work = bind_work(this, &FsmReader::_sync), .edges = {{"next", "preupload"}}, .description = "", .retries = 10, .delay = 1})
        .row({.name = "preupload", .work = bind_work(this, &FsmReader::_preupload), .edges = {{"next", "s3getcredentials"}, {"skipupload", "go"}, {"uploaded", "s3uploadcomplete"}}, .description = "Preparing", .retries = 3, .delay = 1})
        .row({.name = "s3getcredentials", .work = bind_work(this, &FsmReader::_s3getcredentials), .edges = {{"next", "s3upload"}}, .description = "Getting Credentials", .retries = 999, .delay = 1})
        .row({.name = "s3upload", .work = bind_work(this, &FsmReader::_s3upload), .edges = {{"next", "s3uploadcomplete"}}, .description = "Uploading", .retries = 1, .delay = 1})
        .row({.name = "s3uploadcomplete", .work = bind_work(this, &FsmReader::_s3uploadcomplete), .edges = {{"next", "go"}}, .description = "Finalizing", .retries = 10, .delay = 1})
        .row({.name = "go", .work = bind_work(this, &FsmReader::_go), .edges = {{"next", "checkupdatefirmware"}}, .retries = 10, .delay = 1})
        .row({.name = "checkupdatefirmware", .work = bind_work(this, &FsmReader::_checkupdatefirmware), .edges = {{"next", "updatesettings"}}, .description = "Checking Firmware", .retries = 3, .delay = 1, .failedge = "next"})
        .row({.name = "reboot", .work = bind_work(this, &FsmReader::_reboot), .edges = {{"next", "updatesettings"}}, .retries = 3, .delay = 1, .failedge = "next"})
        .row({.name = "updatesettings", .work = bind_work(this, &FsmReader::_updatesettings), .edges = {{"next", "periodchk"}}, .description = "Updating Settings", .retries = 1, .delay = 1, .failedge = "next"})
        .row({.name = "periodchk", .work = bind_work(this, &FsmReader::_periodchk), .edges = {{"next", "periodchk"}}, .description = "", .quiet = true, .retries = 3, .delay = 1})
        .row({.name = "done", .work = bind_work(this, &FsmReader::_done), .edges = {{"next", "exit"}}, .description = "Ready.", .retries = 3, .delay = 1, .failedge = "next"})
        .row({.name = "unplugged", .work = bind_work(this, &FsmReader::_unplugged), .edges = {{"next", "exit"}}, .description = "Device Unplugged.", .retries = 3, .delay = 1})
        .terminal("exit")
        .install();
    // clang-format on
    statusretry_ =
        fsmretrywrap(FsmRetry{.retries = 999, .delay = 1}, [this] { return status_work(false); });
    firmwareretry_ = fsmretrywrap(FsmRetry{.retries = 3, .delay = 1, .failedge = "next"},
                                  [this] { return _checkupdatefirmware(); });
    rebootretry_ = fsmretrywrap(FsmRetry{.retries = 3, .delay = 1, .failedge = "next"},
                                [this] { return _reboot(); });
}

FsmReader::~FsmReader() = default;

void FsmReader::on_pass(const SyncState& state) {
    if (!state.quiet) set_progress_update();
}

void FsmReader::send_state_status(const std::optional<std::string>& description) {
    row.set_status(description);
}

void FsmReader::on_leave() {
    remove_temporary_files();
    if (!ser) return;
    try {
        ser->close();
    } catch (const std::exception& e) {
        warn(std::string("closing the link: ") + e.what());
    }
}

bool FsmReader::_isstillpluggedin() const {
    return ser && ser->isOpen();
}

UtcTime FsmReader::get_UtcTimelcl() const {
    UtcTime now;
    if (fsmdic.contains("timezone")) now.lcloffset(fsmdic["timezone"]);
    return now;
}

Json FsmReader::devicedic() const {
    const Json entry = GlobalPickle().getkey(kDeviceDicStore, fsmdic.value("serial", ""));
    return entry.is_object() ? entry : Json::object();
}

Json FsmReader::userid() const {
    return fsmdic.value("userid", Json());
}

bool FsmReader::gone_early(const char* state) {
    if (_isstillpluggedin()) return false;
    if (!fsmdic.contains("earlyunplug")) {
        fsmdic["earlyunplug"] = state;
        fsmdic["errorflag"] = true;
    }
    return true;
}

std::string FsmReader::command(const std::string& text, const std::string& echo,
                               const std::string& end, double timeout, int tries, double txdelay) {
    for (int attempt = 1;; ++attempt) {
        try {
            return ser->pingpong(text, txdelay < 0 ? timing.txdelay : txdelay, echo, end, timeout);
        } catch (const std::exception& e) {
            if (attempt >= tries) throw;
            _wrapwarn(e);
            sleep_seconds(1.0);
        }
    }
}

void FsmReader::wake() {
    ser->writeChars("\n\n\n", timing.txdelayclear);
}

// ---- connection and identification ----

Edge FsmReader::_serial() {
    row.start_progressspinner();
    row.set_status("Connecting to Sensor");
    info("Connecting to Sensor1 " + serialport);
    for (bool refused = false;;) {
        Permit permit = take_permit(KelvoSyncerCommSemaphore());
        try {
            ser = std::make_unique<SerialFTD2xxKelvo1>(std::nullopt, std::nullopt, library_);
            ser->opencomm(serialport, kBaud);
            return "next";
        } catch (const std::exception& e) {
            if (ser) ser->close();
            permit.release();
            const std::optional<std::string> refusal = port_refusal_status(e);
            if (!refusal) {
                row.set_status("Could Not Connect");
                warn("Could Not Connect to:" + serialport + " (" + e.what() + ")");
                return "exit";
            }
            // Refused for lack of permission: ending the run would only start another at
            // once. The row says so and how to fix it; the chip is tried again after a pause,
            // while it stays plugged in.
            if (!refused) {
                warn("Could Not Connect to:" + serialport + " (" + e.what() + ")");
                row.set_status(*refusal);
                row.stop_progressspinner();
                refused = true;
            }
        }
        if (!devicelist().contains(portid)) return "unplugged";
        sleep_seconds(1.0);  // the state's pause
    }
}

Edge FsmReader::_ver() {
    if (fsmdic.contains("serial") && !downloaded_) {
        // Back from the firmware states of a sensor found in its bootloader: the road starts
        // again at identification, and the bootloader of before says nothing about the
        // download to come.
        guard = ClearanceGuard([this](const std::string& m) { info(m); },
                               [this](const std::string& m) { warn(m); });
    }
    wake();
    set_progress_update();
    const std::string reply = command("\nver\n", "[<@]ver", "-ok-", timing.serialtimeoutcmd, 1);
    set_progress_update();
    const auto ver = parse_ver_reply(reply);
    if (!ver) {
        row.set_status("Comm Err");
        fail("ver response '" + reply + "' in unexpected format");
    }
    fsmdic["serial"] = ver->serial;
    row.set_serial(ver->serial);
    fsmdic["bootloadver"] = ver->bootloadver;
    fsmdic["appsha"] = ver->appsha;
    fsmdic["firmwareupdate"] = false;
    fsmdic["inbootloader"] = ver->inbootloader;
    if (ver->inbootloader) guard.started_in_bootloader();
    if (GlobalPickle().getkey(kDeviceDicStore, ver->serial).is_null())
        GlobalPickle().setkey(kDeviceDicStore, ver->serial, Json::object());
    return "next";
}

Edge FsmReader::_serverstatus() {
    if (buildconfig().disablenetwork) {
        fsmdic["stamp"] = Json{{"clientstamp", UtcTime().utc()}, {"offset", 0}};
        return "next";
    }
    DeviceRowOf rowcalls(row);
    check_server_status(*this, rowcalls);
    return "next";
}

Edge FsmReader::_checkuser() {
    row.start_progressspinner();
    DeviceRowOf rowcalls(row);
    const std::string serial = fsmdic.value("serial", "");
    if (buildconfig().disablenetwork) {
        fsmdic["username"] = serial;
        fsmdic["userid"] = serial;
        fsmdic["timezone"] = "US/Eastern";
        return "next";
    }
    // Redacted: the record can hold access-point passwords, which this generation never sends.
    GlobalPickle().setkey(kDeviceDicStore, serial, redacted(fetch_owner(*this, rowcalls, serial)));
    if (owner_unassigned(fsmdic)) {
        row.set_status("Please Assign Sensor");
        if (!fsmdic.contains("nousercheckfirmware")) {
            fsmdic["nousercheckfirmware"] = true;
            statusretry_();
            if (firmwareretry_() == Edge("reboot")) rebootretry_();
        }
        row.set_status("Please Assign Sensor");
        fail("Please Assign Sensor");
    }
    accept_owner(*this, rowcalls);
    return "next";
}

Edge FsmReader::_status() {
    return status_work(true);
}

Edge FsmReader::status_work(bool asstate) {
    if (asstate) row.start_progressspinner();
    fsmdic["syncstamp"] = get_UtcTimelcl().utc();
    const std::string reply = command("s\n", "[<@]s", "-ok-", timing.serialtimeoutstatus, 1);
    fsmdic["status"] = reply;
    const bool inbootloader = says_bootloader(reply);
    fsmdic["inbootloader"] = inbootloader;
    if (inbootloader) {
        guard.started_in_bootloader();
        return "checkupdatefirmware";
    }
    for (const std::string& key : kelvo1_status_keys()) fsmdic[key] = status_value(reply, key);
    return "next";
}

// ---- download ----

std::optional<DownloadContent> FsmReader::content_of(const DiskFIFO& sentences) const {
    std::string text;
    for (const Json& sentence : sentences.array()) text += sentence.dump() + "\n";
    return download_content("kelvo1", fsmdic.value("serial", ""), text);
}

Edge FsmReader::_syncreset() {
    command("\nreadidx0\n", "<readidx0", "-ok-", timing.serialtimeoutcmd, 1);
    diskfifo.array().clear();
    readfresh_ = true;
    return "next";
}

bool FsmReader::download_pass(double idx) {
    const std::string cmd = "\nd" + std::to_string(kChunkSizeSync) + "\n";
    const std::string echo = "<d" + std::to_string(kChunkSizeSync);
    const double start = monotonic_seconds();
    const Json lcloffset = fsmdic.value("timezone", Json());
    for (;;) {
        // The end-of-data sentence is not counted as a record.
        const auto n = diskfifo.N();
        const double progress =
            idx == 0 ? 0.0 : std::round(static_cast<double>(n) / idx * 100 * 100) / 100;
        info(portid + " SYNC: " + value_text(progress) + "% - " + std::to_string(n) + " of " +
             value_text(idx));
        row.set_progress(progress);
        threadcheckstop();
        // One try: asking again would skip what the sensor already sent.
        const std::string reply = command(cmd, echo, "-ok-", timing.serialtimeoutsync, 1);
        const ChunkResult chunk =
            take_sentence_chunk(reply, diskfifo, fsmdic["syncdates"], OffsetArg(lcloffset));
        if (chunk.rejected > 0) {
            warn("a sentence failed its checksum: the download starts over");
            return false;
        }
        // Sentences past the count the sensor reported (the end-of-data sentence aside): the
        // sensor cannot be trusted to end this pass.
        if (static_cast<double>(diskfifo.N() - (chunk.end_of_data ? 1 : 0)) > idx) {
            warn("more than the sensor's " + value_text(idx) +
                 " sentences arrived: the download starts over");
            return false;
        }
        if (chunk.end_of_data) {
            const std::size_t received = diskfifo.N() - 1;
            info(portid + " SYNC: 100%");
            info("syncelapse:" + value_text(monotonic_seconds() - start));
            if (static_cast<double>(received) < idx) {
                warn("the sensor ended its data after " + std::to_string(received) + " of " +
                     value_text(idx) + " sentences: the download starts over");
                return false;
            }
            guard.download_complete(received, static_cast<std::uint64_t>(idx), 0,
                                    content_of(diskfifo));
            return true;
        }
        if (chunk.stored == 0) {
            // Without the end-of-data sentence the download cannot be known to be whole.
            warn(
                "a chunk without sentences and without the end of data: the download starts "
                "over");
            return false;
        }
    }
}

Edge FsmReader::_sync() {
    Permit permit = take_permit(KelvoSyncerSyncSemaphore(),
                                {.on_wait =
                                     [this] {
                                         row.set_progress(1.0);
                                         row.set_status("Sync Wait");
                                         row.stop_progressspinner();
                                     },
                                 .isstillpluggedin = [this] { return _isstillpluggedin(); }});
    if (!permit) return "unplugged";
    row.start_progressspinner();
    fsmdic["syncdates"] = Json::array();
    row.set_status("Syncing");
    const Json idxvalue = fsmdic.value("idx", Json());
    if (!idxvalue.is_number() || idxvalue.get<double>() < 0)
        fail("status holds no sentence count (idx)");
    const double idx = idxvalue.get<double>();
    info("Syncing " + value_text(idxvalue) + " items");
    row.set_progress(1.0);
    if (!readfresh_) {
        // A repeated pass starts from the sensor's first sentence with an empty buffer.
        command("\nreadidx0\n", "<readidx0", "-ok-", timing.serialtimeoutcmd, 1);
        diskfifo.array().clear();
        fsmdic["syncdates"] = Json::array();
    }
    readfresh_ = false;
    bool complete = false;
    try {
        complete = download_pass(idx);
    } catch (const std::exception& e) {
        guard.download_incomplete(diskfifo.N(), static_cast<std::uint64_t>(idx), e.what());
        permit.release();
        sleep_seconds(timing.syncfailpause);
        throw;
    }
    if (!complete) {
        guard.download_incomplete(diskfifo.N(), static_cast<std::uint64_t>(idx),
                                  "no sound end of data");
        permit.release();
        sleep_seconds(timing.syncfailpause);
        fail("download incomplete");
    }
    permit.release();
    downloaded_ = true;
    info("Sync N:" + std::to_string(diskfifo.N()));
    row.set_status("Saving");
    return "next";
}

// ---- upload ----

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

// ---- erase ----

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

// ---- firmware ----

void FsmReader::enter_bootloader() {
    wake();
    const std::string reply = command("ver\n", "[<@]ver", "-ok-", timing.serialtimeoutcmd, 1);
    if (says_bootloader(reply)) return;
    try {
        command("bb\n", "<bb", "@", 3.0, 1);
    } catch (const std::exception& e) {
        fail(std::string("Failed to enter bl:") + e.what());
    }
}

Edge FsmReader::_checkupdatefirmware() {
    if (gone_early("checkupdatefirmware")) return "next";
    // A sensor found in its bootloader has not been synced in this run: with nothing to write
    // it is started (reboot) and its road goes back to identification.
    const bool frombootloader = fsmdic.value("inbootloader", false) && !downloaded_;
    const Edge nothing_to_write = frombootloader ? Edge("reboot") : Edge("next");
    if (buildconfig().disablenetwork) {
        fsmdic["firmwareupdate"] = false;
        return nothing_to_write;
    }
    row.start_progressspinner();
    if (fsmdic.value("inbootloader", false)) {
        info("In bootloader, clearing appsha");
        fsmdic["appsha"] = 0;
    }
    const Json wanted = devicedic().value("appsha", Json());
    if (wanted.is_null() || wanted == fsmdic.value("appsha", Json())) {
        fsmdic["firmwareupdate"] = false;
        return nothing_to_write;
    }
    if (!wanted.is_number_integer() || wanted.get<long long>() < 0) {
        warn("wanted appsha " + wanted.dump() + " is not a firmware id");
        fsmdic["firmwareupdate"] = false;
        return nothing_to_write;
    }
    const std::string id = value_text(wanted);
    info("appsha mismatch, device appsha(" + value_text(fsmdic.value("appsha", Json())) +
         ") != device settings appsha(" + id + ")");
    DeviceRowOf rowcalls(row);
    std::string image;
    try {
        image = fetch_firmware(*this, rowcalls, wanted);
    } catch (const FirmwareRefused&) {
        // Fetched again it would be refused again: the sensor keeps its firmware.
        fsmdic["firmwareupdate"] = false;
        return "next";
    }
    fsmdic["firmwareupdate"] = true;
    info("Updating firmware");
    row.set_status("Updating firmware");
    enter_bootloader();
    const int bootloadver = fsmdic.value("bootloadver", 0);
    if (bootloadver != 5)
        error("UNKNOWN BOOTLOADER VERSION " + std::to_string(bootloadver) + ", TRY TO RECOVER");
    debug("Using Firmware Bootload 5");
    try {
        BootloaderLinkOf<SerialFTD2xxKelvo1> link(*ser);
        PageProtocolTransfer(kPageTransferVariant5)
            .downloadFirmwareBinary(link, image, [this](int done, int count) {
                row.set_progress(static_cast<double>((done * 100 / std::max(count, 1)) % 100));
            });
    } catch (const std::exception& e) {
        fail(std::string("Sync failed:") + e.what());
    }
    info("Sync complete");
    try {
        command("appsha" + id + "\n", "@appsha" + id, "-ok-", timing.serialtimeoutcmd, 3);
    } catch (const std::exception& e) {
        fail(std::string("Appsha failed:") + e.what());
    }
    return "reboot";
}

Edge FsmReader::_reboot() {
    if (gone_early("reboot")) return "next";
    wake();
    set_progress_update();
    std::string reply = command("ver\n", "[<@]ver", "-ok-", timing.serialtimeoutcmd, 1);
    set_progress_update();
    // Without a download in this run (the road came from the bootloader) identification and
    // sync follow in this plug-in, as for a sensor that came in its application.
    const Edge onward = downloaded_ ? Edge("next") : Edge("ver");
    if (!says_bootloader(reply)) return onward;
    debug("In Bootloader, boot.");
    try {
        command("boot\n", "@boot", "==Kelvo==", timing.serialtimeoutboot, 1);
        for (int k = 0; k < 10; ++k) {
            set_progress_update();
            sleep_seconds(0.5);
        }
    } catch (const std::exception& e) {
        warn("Boot failed");
    }
    sleep_seconds(0.3);
    wake();
    set_progress_update();
    reply = command("ver\n", "[<@]ver", "-ok-", timing.serialtimeoutcmd, 1);
    set_progress_update();
    if (says_bootloader(reply)) {
        try {
            command("appsha0\n", "@appsha0", "-ok-", timing.serialtimeoutcmd, 3,
                    timing.txdelaysettings);
        } catch (const std::exception& e) {
            fail(std::string("Appsha failed:") + e.what());
        }
        return "ver";
    }
    return onward;
}

// ---- settings, watching ----

Edge FsmReader::_updatesettings() {
    if (gone_early("updatesettings")) return "next";
    row.start_progressspinner();
    wake();
    std::string status = fsmdic.value("status", "");
    if (fsmdic.value("firmwareupdate", false)) {
        status = command("s\n", "<s", "-ok-", timing.serialtimeoutstatus, 1);
        fsmdic["status"] = status;
        set_progress_update();
    }
    Json settings = devicedic();
    info("Device settings:" + redacted(settings).dump());
    settings.erase("appsha");
    std::vector<std::string> skipped;
    const auto writes = settings_to_write(settings, status, &skipped);
    Json update = Json::object();
    for (const SettingWrite& setting : writes) update[setting.key] = setting.value;
    info("Update settings:" + redacted(update).dump());
    for (const SettingWrite& setting : writes) {
        info("Setting " + setting.key + setting.value);
        try {
            command(setting.key + setting.value + "\n", "<" + setting.key + setting.value, "-ok-",
                    timing.serialtimeoutcmd, 3, timing.txdelaysettings);
            set_progress_update();
        } catch (const std::exception& e) {
            warn("Failed to set " + setting.key + setting.value + ":" + e.what());
        }
    }
    for (const std::string& key : skipped)
        warn("Setting " + key + " skipped: the server's value is not a plain integer setting");
    return "next";
}

Edge FsmReader::_periodchk() {
    if (!_isstillpluggedin()) return "unplugged";
    row.set_progress(100);
    statusretry_();
    const DataFate kept = fate();
    if (fsmdic.contains("pstat") || kept != DataFate::clear) {
        const ChargeDisplay charge =
            fsmdic.contains("pstat") ? charge_display(fsmdic["pstat"]) : ChargeDisplay{};
        row.set_status(resting_status(kept, charge.text));
        if (charge.spinner) {
            row.start_progressspinner();
        } else {
            row.stop_progressspinner();
        }
    }
    for (int step = 0; step < 20; ++step) {
        threadcheckstop();
        sleep_seconds(0.25);
    }
    return "next";
}

Edge FsmReader::_done() {
    row.stop_progressspinner();
    row.set_progress(100);
    while (_isstillpluggedin()) {
        threadcheckstop();
        sleep_seconds(0.25);
    }
    return "next";
}

Edge FsmReader::_unplugged() {
    row.stop_progressspinner();
    return "next";
}

}  // namespace kelvo::kelvo1
