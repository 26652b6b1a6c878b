#include "devices/kelvo2/fsm_reader.h"

#include <cmath>
#include <filesystem>
#include <regex>
#include <stdexcept>

#include "cloud/codec.h"
#include "cloud/s3_client.h"
#include "cloud/stats_server.h"
#include "core/build_config.h"
#include "core/durable_file.h"
#include "core/sandbox_path.h"
#include "core/text_helpers.h"
#include "core/thread.h"
#include "core/wait.h"
#include "devices/kelvo2/kelvo2_replies.h"
#include "devices/shared/firmware_fetch.h"
#include "devices/shared/gpsd_upload.h"
#include "devices/shared/owner_check.h"
#include "devices/shared/reply_text.h"
#include "devices/shared/server_status.h"
#include "devices/shared/upload_credentials.h"
#include "devices/shared/upload_road.h"
#include "engine/device_list.h"
#include "engine/link_errors.h"
#include "engine/permit.h"
#include "engine/semaphores.h"
#include "firmware/bootloader_link.h"
#include "firmware/firmware_store.h"
#include "firmware/page_transfer.h"
#include "formats/json_forms.h"
#include "formats/saved_records.h"
#include "serial/port_listing.h"
#include "serial/serial_errors.h"
#include "serial/serial_link.h"

namespace kelvo {

namespace {

// What happens when a state's retries are used up.
enum class Final {
    runloop,  // the run loop logs the failure and runs the state again
    reset,    // reset the sensor (5 s settle), then as runloop
    next,     // the failure is swallowed and the state returns "next"
};

struct Row {
    const char* state;
    Edge (FsmReader::*work)();
    std::vector<std::pair<std::string, std::string>> edges;
    std::optional<std::string> status;  // none: a description without value
    bool quiet;
    int tries;
    double pause;
    Final final;
};

const std::optional<std::string> none = std::nullopt;
const std::optional<std::string> empty = std::string();

// The state table, as the sensor's road reads.
// clang-format off
const std::vector<Row>& state_table() {
    static const std::vector<Row> rows = {
    //  state                      work                                 edges besides state names                                   status                       quiet  tries   pause  final failure
        {"serial",                 &FsmReader::_serial,                 {{"next", "inventory1"}},                                    empty,                       false, 999,    1,     Final::runloop},
        {"inventory1",             &FsmReader::_inventory1,             {{"next", "ver"}},                                           none,                        false, 3,      2,     Final::reset},
        {"ver",                    &FsmReader::_ver,                    {{"next", "serverstatus1"}},                                 "Connecting to Sensor",      false, 1,      1,     Final::reset},
        {"serverstatus1",          &FsmReader::_serverstatus,           {{"next", "inventory2"}},                                    "Checking Server",           false, 999999, 60,    Final::runloop},
        {"inventory2",             &FsmReader::_inventory2,             {{"next", "checkuser"}},                                     none,                        false, 3,      5,     Final::runloop},
        {"checkuser",              &FsmReader::_checkuser,              {{"next", "inventory3"}},                                    "Connecting to Server",      false, 999999, 10,    Final::runloop},
        {"inventory3",             &FsmReader::_inventory3,             {{"next", "status"}},                                        none,                        false, 999999, 5,     Final::runloop},
        {"status",                 &FsmReader::_status,                 {{"next", "syncreset"}},                                     "Get Status",                false, 3,      1,     Final::runloop},
        {"syncreset",              &FsmReader::_syncreset,              {{"next", "sync"}},                                          empty,                       false, 999,    1,     Final::runloop},
        {"sync",                   &FsmReader::_sync,                   {{"next", "serverstatus2"}},                                 empty,                       false, 5,      1,     Final::runloop},
        {"serverstatus2",          &FsmReader::_serverstatus,           {{"next", "preupload"}},                                     none,                        false, 999999, 60,    Final::runloop},
        {"savetodisk",             &FsmReader::_savetodisk,             {{"next", "reset"}},                                         "Saving",                    false, 10,     5,     Final::runloop},
        {"preupload",              &FsmReader::_preupload,              {{"next", "s3getcredentials"}, {"skipupload", "checkupdatefirmware"}, {"uploaded", "s3uploadcomplete"}}, "Preparing",  false, 10,     5,     Final::runloop},
        {"s3getcredentials",       &FsmReader::_s3getcredentials,       {{"next", "s3upload"}},                                      "Getting Credentials",       false, 999,    1,     Final::runloop},
        {"s3upload",               &FsmReader::_s3upload,               {{"next", "s3uploadcomplete"}},                              "Uploading",                 false, 1,      1,     Final::runloop},
        {"s3uploadcomplete",       &FsmReader::_s3uploadcomplete,       {{"next", "checkupdatefirmware"}},                           "Finalizing",                false, 10,     1,     Final::runloop},
        {"checkupdatefirmware",    &FsmReader::_checkupdatefirmware,    {{"next", "checkupdatewififirmware"}},                       "Checking Firmware",         false, 3,      1,     Final::next},
        {"checkupdatewififirmware",&FsmReader::_checkupdatewififirmware,{{"next", "reset"}},                                         "Checking Firmware",         false, 3,      1,     Final::next},
        {"reset",                  &FsmReader::_reset,                  {{"next", "reboot"}},                                        none,                        false, 3,      1,     Final::next},
        {"reboot",                 &FsmReader::_reboot,                 {{"next", "go"}},                                            none,                        false, 3,      1,     Final::next},
        {"go",                     &FsmReader::_go,                     {{"next", "updatesettings"}},                                "Starting",                  false, 5,      1,     Final::runloop},
        {"updatesettings",         &FsmReader::_updatesettings,         {{"next", "commitsettings"}},                                "Updating Settings",         false, 5,      1,     Final::runloop},
        {"commitsettings",         &FsmReader::_commitsettings,         {{"next", "periodchk"}},                                     "Committing Settings",       false, 5,      1,     Final::runloop},
        {"periodchk",              &FsmReader::_periodchk,              {{"next", "periodchk"}},                                     empty,                       true,  5,      1,     Final::runloop},
        {"done",                   &FsmReader::_done,                   {{"next", "exit"}},                                          "Ready.",                    false, 3,      1,     Final::next},
        {"stall",                  &FsmReader::_stall,                  {{"next", "stall"}},                                         none,                        false, 3,      1,     Final::next},
        {"unplugged",              &FsmReader::_unplugged,              {{"next", "exit"}},                                          "Device Unplugged.",         false, 3,      1,     Final::runloop},
    };
    return rows;
}
// clang-format on

[[noreturn]] void fail(const std::string& text) {
    throw std::runtime_error(text);
}

void pass_link_loss(const std::exception& e) {
    if (is_link_loss(e)) throw;
    if (is_port_error(e)) raise_link_loss(e);
}

bool is_2xx(const RequestResult& r) {
    return r.code && *r.code >= 200 && *r.code <= 299;
}

std::string regex_escape(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

}  // namespace

FsmReader::FsmReader(std::string portid_, std::string commport_,
                     std::optional<std::string> ftd2xxport_, SerialCommEnv serialenv)
    : SyncFsm("dev_{}", commport_),
      portid(std::move(portid_)),
      commport(std::move(commport_)),
      ftd2xxport(std::move(ftd2xxport_)),
      row(kelvorow_qname, qnet),
      guard([this](const std::string& msg) { info(msg); },
            [this](const std::string& msg) { warn(msg); }, kelvorow_qname),
      serialenv_(std::move(serialenv)) {
    // The chip's port may come back under another name after a reset or a pin switch.
    if (!serialenv_.find_commport)
        serialenv_.find_commport = [](const std::string& ftdiserial) {
            return FindCommportOfFtdi(ftdiserial);
        };
    build_table();
}

FsmReader::~FsmReader() = default;

void FsmReader::build_table() {
    for (const Row& r : state_table()) {
        SyncState state;
        state.name = r.state;
        state.func = fsmretrywrap(
            FsmRetry{.retries = r.tries,
                     .delay = r.pause,
                     .doreset = r.final == Final::reset,
                     .failedge = r.final == Final::next ? std::optional<std::string>("next")
                                                        : std::nullopt},
            [this, work = r.work] { return (this->*work)(); });
        for (const auto& [edge, target] : r.edges) state.nxtstateedges[edge] = target;
        state.description = r.status;
        state.quiet = r.quiet;
        fsm.add(std::move(state));
    }
    fsm.add_terminal("exit");
    fsm.complete_edges();
    fsmstart = "serial";
    statusretry_ =
        fsmretrywrap(FsmRetry{.retries = 3, .delay = 1}, [this] { return status_work(false); });
    updatesettingsretry_ =
        fsmretrywrap(FsmRetry{.retries = 5, .delay = 1}, [this] { return _updatesettings(); });
}

void FsmReader::on_pass(const SyncState& state) {
    if (!state.quiet) set_progress_update();
}

void FsmReader::send_state_status(const std::optional<std::string>& description) {
    set_status(description);
}

void FsmReader::on_leave() {
    if (!ser) return;
    try {
        ser->close();
    } catch (const std::exception& e) {
        warn(std::string("closing the link: ") + e.what());
    }
}

bool FsmReader::_isstillpluggedin() const {
    return devicelist().contains(portid);
}

UtcTime FsmReader::get_UtcTimelcl() const {
    UtcTime now;
    if (fsmdic.contains("timezone")) now.lcloffset(fsmdic["timezone"]);
    return now;
}

double FsmReader::server_now() const {
    double offset = 0;
    if (fsmdic.contains("stamp") && fsmdic["stamp"].is_object()) {
        const Json& value = fsmdic["stamp"].value("offset", Json(0));
        if (value.is_number()) offset = value.get<double>();
    }
    return std::trunc(UtcTime().utc() + offset);
}

DataFate FsmReader::fate_now() const {
    return data_fate(guard, {.download_incomplete = download_ == Download::incomplete,
                             .erased = erased_,
                             .saved_to_file = saved_to_file_});
}

Json FsmReader::userid() const {
    return fsmdic.value("userid", Json());
}

std::string FsmReader::s3host() const {
    const std::string region = credentials_ ? credentials_->region : kDefaultS3Region;
    const std::string bucket = credentials_ ? credentials_->bucket : "bucket";
    try {
        return S3Client("", "", region).address(bucket, "key").host;
    } catch (const std::exception&) {
        return "s3." + region + ".amazonaws.com";
    }
}

// ---- link helpers ----

std::string FsmReader::command(const std::string& text, const std::string& echo,
                               const std::string& end, double timeout, int tries) {
    for (int attempt = 1;; ++attempt) {
        try {
            return ser->pingpong(text, timing.txdelay, echo, end, timeout);
        } catch (const std::exception& e) {
            pass_link_loss(e);
            if (attempt >= tries) throw;
            _wrapwarn(e);
            sleep_seconds(1.0);
        }
    }
}

void FsmReader::wake(int newlines) {
    ser->writeChars(std::string(static_cast<std::size_t>(newlines), '\n'), timing.txdelayclear);
}

void FsmReader::set_mcumode() {
    auto context = ser->ftd2xxcontext();
    ser->setBitMode({1, 1, 0, 0}, {0, 0, 0, 0});
}

void FsmReader::reset_device(double postdelay) {
    info("Resetting " + portid);
    {
        auto context = ser->ftd2xxcontext();
        ser->setBitMode({1, 1, 0, 1}, {0, 0, 0, 0});
        sleep_seconds(3);
        ser->setBitMode({1, 1, 0, 1}, {0, 0, 0, 1});
        sleep_seconds(1);
        ser->setBitMode({1, 1, 0, 0}, {0, 0, 0, 0});
    }
    sleep_seconds(postdelay);
}

void FsmReader::reset_fast() {
    info("Resetting (fast) " + portid);
    {
        auto context = ser->ftd2xxcontext();
        ser->setBitMode({1, 1, 0, 1}, {0, 0, 0, 0});
        sleep_seconds(0.25);
        ser->setBitMode({1, 1, 0, 1}, {0, 0, 0, 1});
        sleep_seconds(0.25);
        ser->setBitMode({1, 1, 0, 0}, {0, 0, 0, 0});
    }
    sleep_seconds(1);
}

// ---- connection and identification ----

Edge FsmReader::_serial() {
    // A port that cannot be opened is tried again after the state's pause, in this state: the
    // row keeps saying why (a refused permission says how to get it), the progress stays, and
    // the warning is logged when the reason changes, not on every attempt.
    std::string failure;
    bool refused = false;
    for (;;) {
        Permit permit = take_permit(KelvoSyncerCommSemaphore(),
                                    {.on_wait =
                                         [this] {
                                             set_status("Connect Wait");
                                             stop_progressspinner();
                                         },
                                     .isstillpluggedin = [this] { return _isstillpluggedin(); }});
        if (!permit) return "unplugged";
        if (!refused) {
            set_status("Connecting to Sensor");
            start_progressspinner();
        }
        if (failure.empty()) info("Connecting to Sensor2 " + commport);
        try {
            ser = std::make_unique<SerialComm>(commport, ftd2xxport, 230400, serialenv_);
            open_link(*ser);
            return "next";
        } catch (const std::exception& e) {
            if (ser) ser->close();
            permit.release();
            if (e.what() != failure) warn("Could Not Connect to:" + portid + " (" + e.what() + ")");
            failure = e.what();
            const std::optional<std::string> refusal = port_refusal_status(e);
            refused = refusal.has_value();
            if (refused) {
                set_status(*refusal);
                stop_progressspinner();
            }
        }
        if (!_isstillpluggedin()) return "unplugged";
        sleep_seconds(1.0);
    }
}

Edge FsmReader::_ver() {
    if (!_isstillpluggedin()) return "unplugged";
    start_progressspinner();
    auto must = [this](const auto& step) {
        for (int attempt = 1;; ++attempt) {
            try {
                step();
                return;
            } catch (const std::exception& e) {
                pass_link_loss(e);
                if (attempt >= 3) throw SerialCommDisconnected(e.what());
                _wrapwarn(e);
                sleep_seconds(1.0);
            }
        }
    };
    must([this] { set_mcumode(); });
    must([this] { wake(5); });
    set_progress_update();
    std::string reply;
    try {
        reply = command("\nver\n", "[<@]ver", "-ok-", timing.serialtimeoutcmd, 5);
    } catch (const std::exception& e) {
        pass_link_loss(e);
        try {
            reset_fast();
            sleep_seconds(3);
            ser->cyclePort();
        } catch (const std::exception& reseterror) {
            warn(std::string("reset after a silent identification: ") + reseterror.what());
        }
        throw SerialCommDisconnected(std::string("no identification: ") + e.what());
    }
    set_progress_update();
    const auto ver = parse_ver_reply(reply);
    if (!ver) {
        set_status("Comm Err");
        fail("ver response '" + utf8_text(reply) + "' in unexpected format");
    }
    fsmdic["serial"] = ver->serial;
    row.set_serial(ver->serial);
    fsmdic["bootloadver"] = ver->bootloadver;
    fsmdic["appsha"] = ver->appsha;
    fsmdic["fw2appsha"] = ver->fw2appsha;
    fsmdic["firmwareupdate"] = false;
    fsmdic["orgid"] = nullptr;
    fsmdic["devicedic"] = Json::object();
    fsmdic["inbootloader"] = ver->inbootloader;
    std::string temppath;
    try {
        temppath = SandboxPath(true);
    } catch (const std::exception&) {
        temppath.clear();  // the temporary directory is only reported, never written here
    }
    fsmdic["sys"] = Json{{"ver", kVersion},
                         {"platf", sysplatform()},
                         {"kplat", toolkitplatform()},
                         {"temppath", temppath}};
    return "next";
}

Edge FsmReader::_serverstatus() {
    if (!_isstillpluggedin()) return "unplugged";
    if (buildconfig().disablenetwork) {
        fsmdic["stamp"] = Json{{"clientstamp", UtcTime().utc()}, {"offset", 0}};
        return "next";
    }
    DeviceRowOf rowcalls(row);
    check_server_status(*this, rowcalls);
    return "next";
}

Edge FsmReader::_checkuser() {
    if (!_isstillpluggedin()) return "unplugged";
    start_progressspinner();
    const std::string serial = fsmdic.value("serial", "");
    if (buildconfig().disablenetwork) {
        fsmdic["username"] = serial;
        fsmdic["userid"] = serial;
        fsmdic["timezone"] = "US/Eastern";
        fsmdic["product"] = 0;
        return "next";
    }
    DeviceRowOf rowcalls(row);
    const Json entry = fetch_owner(*this, rowcalls, serial);
    fsmdic["devicedic"] = entry;
    fsmdic["product"] = entry.value("product", Json());
    if (owner_unassigned(fsmdic)) {
        set_status("Please Assign Sensor");
        if (!fsmdic.contains("nousercheckfirmware")) {
            fsmdic["nousercheckfirmware"] = true;
            statusretry_();
            return "checkupdatefirmware";
        }
        if (fsmdic.value("orgid", Json()) != entry.value("orgid", Json())) updatesettingsretry_();
        set_status("Please Assign Sensor");
        fail("Please Assign Sensor");
    }
    accept_owner(*this, rowcalls);
    return "next";
}

Edge FsmReader::_status() {
    return status_work(true);
}

Edge FsmReader::status_work(bool asstate) {
    if (!_isstillpluggedin()) return "unplugged";
    if (asstate) start_progressspinner();
    fsmdic["syncstamp"] = get_UtcTimelcl().utc();
    const std::string reply =
        utf8_text(command("s\n", "[<@]s", "-ok-", timing.serialtimeoutsync, 2));
    fsmdic["status"] = reply;
    const bool inbootloader = says_bootloader(reply);
    fsmdic["inbootloader"] = inbootloader;
    if (inbootloader) return "checkupdatefirmware";
    for (const std::string& key : kelvo2_status_keys()) fsmdic[key] = status_value(reply, key);
    return "next";
}

// ---- download ----

Edge FsmReader::_syncreset() {
    if (!_isstillpluggedin()) return "unplugged";
    start_progressspinner();
    command("\nreadreset\n", "<readreset", "-ok-", timing.serialtimeoutcmd, 1);
    diskfifo.clear();
    if (fsmdic.contains("servstampb")) {
        const std::string seconds = std::to_string(static_cast<long long>(server_now()));
        command("\nservstampb" + seconds + "\n", "<servstampb" + seconds, "-ok-",
                timing.serialtimeoutcmd, 1);
    }
    statusretry_();
    return "next";
}

std::string FsmReader::chunk_exchange(const std::string& cmd, const std::string& echo) {
    const double begun = monotonic_seconds();
    std::string reply =
        ser->pingpongbytes(Json(cmd), timing.txdelay, echo, "-ok-", timing.serialtimeoutsync);
    // "-ok-" may have matched inside a record: read on until the frames end in the marker,
    // within the bounds of any exchange.
    ChunkReplyWalk walk(echo);
    double last = monotonic_seconds();
    while (walk.shape(reply) == ChunkShape::incomplete) {
        if (reply.size() > SerialLink::kReplyCap)
            throw SerialCommTimeout("chunk reply longer than " +
                                    std::to_string(SerialLink::kReplyCap) + " bytes");
        if (monotonic_seconds() - begun > SerialLink::kExchangeDeadline + timing.serialtimeoutsync)
            throw SerialCommTimeout("chunk reply still arriving");
        const std::string more = ser->readChars();
        if (!more.empty()) {
            reply += more;
            last = monotonic_seconds();
            continue;
        }
        if (monotonic_seconds() - last > timing.serialtimeoutsync)
            throw SerialCommTimeout("chunk reply cut off");
        ThreadCheckStop();
        sleep_unchecked(0.002);
    }
    return reply;
}

bool FsmReader::download_pass(double write) {
    const std::string cmd = "\ndb" + std::to_string(kChunkSizeSync) + "\n";
    const std::string echo = "<db" + std::to_string(kChunkSizeSync);
    const double idx = write / 38;
    const double start = monotonic_seconds();
    for (;;) {
        const auto n = diskfifo.N();
        const double progress =
            idx == 0 ? 0.0 : std::round(static_cast<double>(n) / idx * 100 * 100) / 100;
        info(portid + " SYNC: " + value_text(progress) + "% - " + std::to_string(n) + " of " +
             value_text(idx));
        set_progress(progress);
        threadcheckstop();
        const double t1 = monotonic_seconds();
        std::string reply;
        try {
            reply = chunk_exchange(cmd, echo);
        } catch (const SerialCommTimeout& e) {
            // Asking again would skip the records the sensor already sent: start over.
            warn(std::string("chunk failed, the download starts over: ") + e.what());
            return false;
        }
        const double t2 = monotonic_seconds();
        if (chunk_reply_shape(reply, echo) != ChunkShape::complete) {
            warn("chunk reply unreadable, the download starts over");
            return false;
        }
        const std::size_t rejected = tally_.rejected;
        const std::size_t stored = take_chunk(reply, diskfifo, fsmdic["syncdates"], tally_);
        if (tally_.rejected != rejected) {
            warn("a record failed its check, the download starts over");
            return false;
        }
        if (static_cast<double>(tally_.bytes) > write) {
            // Records past the memory's end: the sensor cannot be trusted to end this pass.
            warn("downloaded " + std::to_string(tally_.bytes) + " bytes, more than the " +
                 value_text(write) + " the sensor holds: the download starts over");
            return false;
        }
        if (stored == 0) {
            info(portid + " SYNC: 100%");
            info("syncelapse:" + value_text(monotonic_seconds() - start));
            if (tally_.bytes != static_cast<std::size_t>(write)) {
                warn("downloaded " + std::to_string(tally_.bytes) + " bytes, the sensor holds " +
                     value_text(write) + ": the download starts over");
                return false;
            }
            return true;
        }
        const double t3 = monotonic_seconds();
        info("sync:" + value_text(t2 - t1) + "s, proc:" + value_text(t3 - t2) +
             "s, tot:" + value_text(t3 - t1) + ", per:" + value_text((t3 - t1) / kChunkSizeSync));
    }
}

Edge FsmReader::_sync() {
    if (!_isstillpluggedin()) return "unplugged";
    Permit permit = take_permit(KelvoSyncerSyncSemaphore(),
                                {.on_wait =
                                     [this] {
                                         set_progress(1.0);
                                         set_status("Sync Wait");
                                         stop_progressspinner();
                                     },
                                 .isstillpluggedin = [this] { return _isstillpluggedin(); }});
    if (!permit) return "unplugged";
    start_progressspinner();
    fsmdic["syncdates"] = Json::array();
    set_status("Syncing");
    const Json write = fsmdic.value("write", Json());
    if (!write.is_number() || write.get<double>() < 0) fail("status holds no byte count (write)");
    const double bytes = write.get<double>();
    info("Syncing " + value_text(write) + " bytes");
    fsmdic["idx"] = bytes / 38;
    info("Syncing " + value_text(fsmdic["idx"]) + " items");
    set_progress(1.0);
    fsmdic["chunksize_sync"] = kChunkSizeSync;
    erased_ = false;
    fate_ = DataFate::clear;
    saved_to_file_ = false;
    tally_ = {};
    // Room in the index for the whole download at once (growing would copy it); no more than
    // a sensor memory can hold, whatever the status says.
    const auto empty_buffer = [&] {
        diskfifo.clear();
        std::string().swap(datadump);  // a new download makes its own payload
        diskfifo.reserve(static_cast<std::size_t>(std::min(bytes, 16.0 * (1 << 20))));
    };
    empty_buffer();
    const auto expected = static_cast<std::uint64_t>(bytes);
    if (bytes == 0) {
        guard.download_complete(0, expected);
        download_ = Download::complete;
        return "next";
    }
    bool complete = false;
    for (int pass = 1; pass <= kDownloadPasses && !complete; ++pass) {
        if (pass > 1) {
            command("\nreadreset\n", "<readreset", "-ok-", timing.serialtimeoutcmd, 1);
            empty_buffer();
            fsmdic["syncdates"] = Json::array();
            tally_ = {};
        }
        complete = download_pass(bytes);
    }
    info("Sync N:" + std::to_string(diskfifo.N()));
    info("Sync bytes:" + std::to_string(tally_.bytes) + " of " + value_text(write));
    if (complete) {
        guard.download_complete(
            tally_.bytes, expected, tally_.rejected,
            download_content("kelvo2", fsmdic.value("serial", ""), diskfifo.pieces()));
        download_ = Download::complete;
    } else {
        guard.download_incomplete(
            tally_.bytes, expected,
            "not every record arrived sound in " + std::to_string(kDownloadPasses) + " passes");
        download_ = Download::incomplete;
        // Part of the data in an upload would become a second, overlapping session once the
        // next plug-in uploads it all: nothing of it is kept.
        warn("download incomplete after " + std::to_string(kDownloadPasses) +
             " passes: nothing is uploaded, the sensor keeps its data");
        empty_buffer();
        fsmdic["syncdates"] = Json::array();
    }
    set_status("Saving");
    return "next";
}

Edge FsmReader::_savetodisk() {
    if (!_isstillpluggedin()) return "unplugged";
    const Json timezone = fsmdic.value("timezone", Json());
    std::size_t skipped = 0;
    const Json records = saved_records(
        diskfifo.elements(), timezone, {},
        [&](std::size_t, const Json& element, SkipReason reason, std::string_view message) {
            ++skipped;
            if (reason == SkipReason::no_decoder) return;
            error("Error decoding... skip.\n" + element.dump() + " " + std::string(message));
        });
    UtcTime now;
    now.lcloffset(timezone);
    std::filesystem::path folder = now.getstr("%Y-%m-%d");
    if (isFrozen()) folder = std::filesystem::path("..") / folder;
    const std::string serial = fsmdic.value("serial", "");
    const std::filesystem::path file =
        folder / (serial + "___" + now.getstr("%Y-%m-%d_%H-%M-%S") + ".json");
    const std::string text = savedfile_json_text(records);
    try {
        // The day's folder is new once a day: its name must survive a power cut as well.
        create_folders_durably(folder);
        write_file_durably(file, text, {.owner_only = false});
    } catch (const DurableFileError& e) {
        fail(std::string("could not save the download: ") + e.what());
    }
    // Only a file that is on disk and holds every record lets the sensor be cleared.
    guard.saved_file(file.string(), diskfifo.N() - skipped, diskfifo.N());
    saved_to_file_ = true;
    return "next";
}

// ---- upload ----

Edge FsmReader::_preupload() {
    if (!_isstillpluggedin()) return "unplugged";
    if (diskfifo.N() == 0) return "skipupload";
    if (Edge edge = earlier_upload_edge(guard, fsmdic["s3filenamegz"],
                                        [this](const std::string& m) { info(m); }))
        return edge;
    if (buildconfig().disablenetwork) return "savetodisk";
    const Json user = userid();
    if (!is_name_safe(user)) fail("owner id " + user.dump() + " cannot name an upload");
    const StatsServer server(statsserver_baseurl(), &logger);
    const Json syncdates = fsmdic.value("syncdates", Json::array());
    if (syncdates.is_array() && !syncdates.empty()) {
        info("Adding GPSSession dates:" + syncdates.dump());
        if (!is_2xx(server.create_gpssessionsfromdates(user, syncdates))) {
            set_status("Could Not Reach Server");
            fail("Could Not Reach Server");
        }
    }
    const std::string name = upload_name(
        guard, ".gz", [&] { return issue_gpsd_name(user, fsmdic.value("timezone", Json())); },
        [this](const std::string& m) { info(m); });
    std::string temppath;
    try {
        temppath = SandboxPath(true);
    } catch (const std::exception&) {
        temppath.clear();
    }
    fsmdic["s3filename"] = name;
    fsmdic["s3filenamegz"] = name + ".gz";
    fsmdic["paths3filename"] = temppath + "/" + name;
    fsmdic["paths3filenamegz"] = temppath + "/" + name + ".gz";
    build_upload_payload(user);
    fsmdic["chunksize_upload"] = kChunkSizeUpload;
    const auto numchunks = (diskfifo.N() + kChunkSizeUpload - 1) / kChunkSizeUpload;
    const RequestResult group = server.chunkgroups(user, Json(numchunks), upload_meta(fsmdic));
    if (!is_2xx(group)) {
        set_status("Could Not Reach Server");
        fail("Could Not Reach Server");
    }
    fsmdic["chunkgroup"] = group.json.is_object() ? group.json.value("id", Json()) : Json();
    return "next";
}

void FsmReader::build_upload_payload(const Json& user) {
    datadump.clear();
    datadump.shrink_to_fit();
    GzipWriter gzip(diskfifo.bytes() * 4 / 3);
    write_upload_payload(diskfifo, upload_meta(fsmdic), fsmdic.value("product", Json()),
                         fsmdic.value("syncstamp", Json()), user,
                         [&](std::string_view piece) { gzip.write(piece); });
    datadump = gzip.finish();
}

Edge FsmReader::_s3getcredentials() {
    if (buildconfig().disablenetwork) return "next";
    DeviceRowOf rowcalls(row);
    credentials_ = fetch_upload_credentials(*this, rowcalls);
    set_status("Connecting to S3");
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
        build_upload_payload(user);
        return name + ".gz";
    };
    try {
        put_upload(guard,
                   {.key = fsmdic.value("s3filenamegz", ""),
                    .bytes = &datadump,
                    .already_encoded = true,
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
        throw;
    }
    permit.release();
    datadump.clear();
    datadump.shrink_to_fit();
    return "next";
}

Edge FsmReader::_s3uploadcomplete() {
    if (!_isstillpluggedin()) return "unplugged";
    if (buildconfig().disablenetwork) return "next";
    sleep_seconds(1);
    const std::string key = fsmdic.value("s3filenamegz", "");
    const RequestResult reply =
        StatsServer(statsserver_baseurl(), &logger).gpsduploadcomplete(userid(), key);
    if (!completion_answered(guard, key, reply)) fail("Could Not Reach Server");
    return "next";
}

// ---- firmware ----

Permit FsmReader::take_firmware_slot(const SemaphoreHandle& semaphore) {
    return take_permit(semaphore, {.on_wait =
                                       [this] {
                                           set_progress(1.0);
                                           set_status("FW Update Wait");
                                           stop_progressspinner();
                                       },
                                   .isstillpluggedin = [this] { return _isstillpluggedin(); }});
}

std::string FsmReader::enter_bootloader() {
    wake(3);
    const std::string reply = command("ver\n", "[<@]ver", "-ok-", timing.serialtimeoutcmd, 1);
    if (says_bootloader(reply)) return reply;
    try {
        return command("bb\n", "<bb", "@", 3.0, 1);
    } catch (const std::exception& e) {
        pass_link_loss(e);
        fail(std::string("Failed to enter bl:") + e.what());
    }
}

Edge FsmReader::_checkupdatefirmware() {
    if (!_isstillpluggedin()) return "next";
    if (buildconfig().disablefirmwareupdate || buildconfig().disablenetwork) return "next";
    start_progressspinner();
    if (fsmdic.value("inbootloader", false)) {
        info("In bootloader, clearing appsha");
        fsmdic["appsha"] = 0;
    }
    if (forcefwupdate) fsmdic["appsha"] = 0;
    const Json devicedic = fsmdic.value("devicedic", Json::object());
    const Json wanted = devicedic.is_object() ? devicedic.value("appsha", Json()) : Json();
    if (wanted.is_null() || wanted == fsmdic.value("appsha", Json())) return "next";
    if (!wanted.is_number_integer() || wanted.get<long long>() < 0) {
        warn("wanted appsha " + wanted.dump() + " is not a firmware id");
        return "next";
    }
    const std::string id = value_text(wanted);
    info("appsha mismatch, device appsha(" + value_text(fsmdic.value("appsha", Json())) +
         ") != device settings appsha(" + id + ")");
    const int bootloadver = fsmdic.value("bootloadver", 0);
    const std::unique_ptr<PageTransfer> transfer = page_transfer_for(bootloadver);
    if (!transfer) {
        warn("Bootloader version 4 has no page transfer in this program: firmware update skipped");
        firmware_not_updated_ = true;
        return "next";
    }
    DeviceRowOf rowcalls(row);
    std::string image;
    try {
        image = fetch_firmware(*this, rowcalls, wanted);
    } catch (const FirmwareRefused&) {
        // Fetched again it would be refused again: the sensor keeps its firmware.
        return "next";
    }
    fsmdic["firmwareupdate"] = true;
    Permit permit = take_firmware_slot(KelvoSyncerSyncSemaphore());
    if (!permit) return "unplugged";
    start_progressspinner();
    info("Updating firmware");
    set_status("Updating firmware");
    enter_bootloader();
    if (bootloadver != 5 && bootloadver != 6)
        error("UNKNOWN BOOTLOADER VERSION " + std::to_string(bootloadver) + ", TRY TO RECOVER");
    debug("Using Firmware Bootload " + std::to_string(transfer->version()));
    try {
        BootloaderLinkOf<SerialComm> link(*ser);
        transfer->downloadFirmwareBinary(link, image, [this](int done, int count) {
            set_progress(static_cast<double>((done * 100 / std::max(count, 1)) % 100));
        });
    } catch (const std::exception& e) {
        pass_link_loss(e);
        error(std::string("Firmware update failed: ") + e.what());
        fail(std::string("Firmware update failed:") + e.what());
    }
    debug("Firmware update complete");
    permit.release();
    debug("Setting appsha");
    try {
        command("appsha" + id + "\n", "@appsha" + id, "-ok-", timing.serialtimeoutcmd, 3);
    } catch (const std::exception& e) {
        pass_link_loss(e);
        fail(std::string("Appsha failed:") + e.what());
    }
    return "next";
}

Edge FsmReader::_checkupdatewififirmware() {
    if (!_isstillpluggedin()) return "next";
    const BuildConfig& config = buildconfig();
    if (fsmdic.value("product", Json()) == "kelvo1p" || config.disablefirmwareupdate ||
        config.productionmode || config.disablenetwork)
        return "next";
    start_progressspinner();
    if (forcefwupdate) fsmdic["fw2appsha"] = 0;
    if (fsmdic.value("fw2appsha", Json()) == 65535 && config.wififwisgood655toappsha) {
        const std::string id = *config.wififwisgood655toappsha;
        debug("Bypassing fw2apssha:" + id);
        try {
            command("fw2appsha" + id + "\n", "@fw2appsha" + id, "-ok-", timing.serialtimeoutcmd, 3);
        } catch (const std::exception& e) {
            pass_link_loss(e);
            fail(std::string("Appsha failed:") + e.what());
        }
        fsmdic["fw2appsha"] = std::stoi(id);
    }
    const Json devicedic = fsmdic.value("devicedic", Json::object());
    const Json wanted = devicedic.is_object() ? devicedic.value("fw2appsha", Json()) : Json();
    if (wanted.is_null() || wanted == fsmdic.value("fw2appsha", Json())) return "reboot";
    warn("wifi appsha mismatch, device fw2appsha(" + value_text(fsmdic.value("fw2appsha", Json())) +
         ") != device settings fw2appsha(" + value_text(wanted) + ")");
    return update_wifi_firmware(wanted);
}

Edge FsmReader::_reset() {
    if (!_isstillpluggedin()) return "next";
    const Json errorvalue = fsmdic.value("error", Json());
    const bool due = (errorvalue.is_number() && errorvalue.get<double>() > 0) ||
                     fsmdic.value("imuisstuck", Json()) == 1;
    if (due) {
        set_status("Resetting");
        reset_fast();
        try {
            wake(3);
            command("ver\n", "[<@]ver", "-ok-", timing.serialtimeoutcmd, 1);
        } catch (const std::exception& e) {
            pass_link_loss(e);
        }
    }
    return "next";
}

Edge FsmReader::_reboot() {
    if (!_isstillpluggedin()) return "next";
    const bool nouser = fsmdic.value("nousercheckfirmware", false);
    wake(3);
    set_progress_update();
    std::string reply = command("ver\n", "[<@]ver", "-ok-", timing.serialtimeoutcmd, 1);
    set_progress_update();
    if (!says_bootloader(reply)) return nouser ? "ver" : "next";
    debug("In Bootloader, boot.");
    try {
        command("boot\n", "@boot", "==Kelvo==", timing.serialtimeoutboot, 1);
        for (int k = 0; k < 10; ++k) {
            set_progress_update();
            sleep_seconds(0.5);
        }
    } catch (const std::exception& e) {
        pass_link_loss(e);
    }
    sleep_seconds(1);
    wake(3);
    set_progress_update();
    reply = command("ver\n", "[<@]ver", "-ok-", timing.serialtimeoutcmd, 1);
    set_progress_update();
    if (says_bootloader(reply)) {
        try {
            command("appsha0\n", "@appsha0", "-ok-", timing.serialtimeoutcmd, 3);
        } catch (const std::exception& e) {
            pass_link_loss(e);
            fail(std::string("Appsha failed:") + e.what());
        }
        return "ver";
    }
    return nouser ? "ver" : "next";
}

// ---- start, settings, watching ----

Edge FsmReader::_go() {
    if (!_isstillpluggedin()) return "unplugged";
    start_progressspinner();
    if (buildconfig().debugmode_dontcleardata) {
        info("don't clear data, skipping...");
        fate_ = fate_now();
        return "next";
    }
    if (!erased_) {
        const bool sent = guard.erase(
            "go", [this] { command("go\n", "<go", "-ok-", timing.serialtimeoutcmd, 1); });
        if (!sent) {
            // Without a download in this run (a sensor that came from its bootloader) the road
            // starts again, download first. After a download the sensor keeps its data and is
            // served on (settings, watching); the row says so.
            if (download_ == Download::none) return "ver";
            fate_ = fate_now();
            return "next";
        }
        erased_ = true;
        fate_ = fate_now();
    }
    if (fsmdic.contains("servstampa")) {
        const std::string seconds = std::to_string(static_cast<long long>(server_now()));
        command("\nservstampa" + seconds + "\n", "<servstampa" + seconds, "-ok-",
                timing.serialtimeoutcmd, 1);
    }
    return "next";
}

Edge FsmReader::_updatesettings() {
    if (!_isstillpluggedin()) return "next";
    start_progressspinner();
    if (!fsmdic.contains("status")) fsmdic["status"] = "";
    wake(3);
    std::string status = fsmdic.value("status", "");
    if (fsmdic.value("firmwareupdate", false)) {
        status = utf8_text(command("s\n", "<s", "-ok-", timing.serialtimeoutstatus, 1));
        set_progress_update();
    }
    const Json devicedic = fsmdic.value("devicedic", Json::object());
    std::vector<std::string> skipped;
    for (const SettingWrite& setting : settings_to_write(devicedic, status, &skipped)) {
        info("Setting " + setting.key + setting.value);
        try {
            command(setting.key + setting.value + "\n", "<" + setting.key + setting.value, "-ok-",
                    timing.serialtimeoutcmd, 3);
            set_progress_update();
        } catch (const std::exception& e) {
            pass_link_loss(e);
            warn("Failed to set " + setting.key + setting.value + ":" + e.what());
        }
    }
    for (const std::string& key : skipped)
        warn("Setting " + key + " skipped: the server's value is not a plain integer setting");
    const Json product = fsmdic.value("product", Json());
    if ((product == "kelvo2" || product == "kelvo2p") && devicedic.is_object() &&
        devicedic.contains("wifiaps")) {
        try {
            command("wificlearaps\n", "<wificlearaps", "-ok-", timing.serialtimeoutcmd, 3);
            set_progress_update();
        } catch (const std::exception& e) {
            pass_link_loss(e);
            warn("Failed to wificlearaps");
        }
        std::vector<std::string> skippedaps;
        for (const AccessPoint& ap : sendable_access_points(devicedic["wifiaps"], &skippedaps)) {
            const std::string text = "wifiaddap" + ap.ssid + "::" + ap.password;
            try {
                command(text + "\n", "<" + regex_escape(text), "-ok-", timing.serialtimeoutcmd, 3);
                set_progress_update();
            } catch (const std::exception& e) {
                pass_link_loss(e);
                warn("Failed to add " + ap.ssid);
            }
        }
        for (const std::string& ssid : skippedaps)
            warn("Access point skipped: its name or password cannot be sent (" + utf8_text(ssid) +
                 ")");
    }
    return "next";
}

Edge FsmReader::_commitsettings() {
    if (!_isstillpluggedin()) return "next";
    start_progressspinner();
    try {
        command("commitfw\n", "<commitfw", "-ok-", timing.serialtimeoutcmd, 3);
        set_progress_update();
    } catch (const std::exception& e) {
        pass_link_loss(e);
        warn("Failed to commit settings");
    }
    return "next";
}

Edge FsmReader::_periodchk() {
    if (!_isstillpluggedin()) return "unplugged";
    set_progress(100);
    statusretry_();
    std::vector<std::string> notes;
    if (firmware_not_updated_) notes.emplace_back(kFirmwareNotUpdated);
    if (fsmdic.contains("pstat") || fate_ != DataFate::clear || !notes.empty()) {
        const ChargeDisplay charge =
            fsmdic.contains("pstat") ? charge_display(fsmdic["pstat"]) : ChargeDisplay{};
        set_status(resting_status(fate_, charge.text, notes));
        if (charge.spinner) {
            start_progressspinner();
        } else {
            stop_progressspinner();
        }
    }
    for (int step = 0; step < 20; ++step) {
        threadcheckstop();
        sleep_seconds(0.25);
    }
    return "next";
}

Edge FsmReader::_done() {
    if (!_isstillpluggedin()) return "next";
    stop_progressspinner();
    set_progress(100);
    for (int pass = 0; _isstillpluggedin(); ++pass) {
        if (pass % 10 == 0) {
            set_status("Done", true);
            stop_progressspinner(true);
            set_progress(100, true);
        }
        threadcheckstop();
        sleep_seconds(0.25);
    }
    return "next";
}

Edge FsmReader::_stall() {
    if (_isstillpluggedin()) sleep_seconds(1);
    return "next";
}

Edge FsmReader::_unplugged() {
    stop_progressspinner();
    return "next";
}

}  // namespace kelvo
