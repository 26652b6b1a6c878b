// The second-generation state machine against kelvo-sim, driven by the real discovery poll:
// the whole road of a sensor, erasing only after an acknowledged upload, downloads that go
// wrong on purpose, hostile values from the server.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "cloud/codec.h"
#include "core/build_config.h"
#include "core/file_system.h"
#include "core/global_pickle.h"
#include "core/queue_network.h"
#include "core/wait.h"
#include "devices/discovery_road.h"
#include "devices/kelvo2/fsm_reader.h"
#include "devices/kelvo2/worker.h"
#include "devices/shared/gpsd_upload.h"
#include "devices/shared/resting_status.h"
#include "engine/device_list.h"
#include "engine/fsm_kelvosync_manager.h"
#include "engine/issued_names.h"
#include "engine/semaphores.h"
#include "failing_file_system.h"
#include "kelvo_sim_fixture.h"
#include "serial/serial_comm.h"
#include "serial/virtual_ports.h"
#include "server_time.h"

namespace kelvo::kelvo2 {
namespace {

constexpr const char* kSensor = "kelvo2";

Json world_with(const std::function<void(Json& sensor, Json& server)>& change) {
    return testing::sensor_world(kSensor, change);
}

class FsmReaderRoad : public testing::DiscoveryRoad {
  protected:
    FsmReaderRoad() : DiscoveryRoad(kSensor, kelvo2::register_worker) {}

    void start(const Json& world) override {
        DiscoveryRoad::start(world);
        memory_ = sim_->control_get(std::string("/sensors/") + kSensor + "/memory")["records"];
    }

    Json memory_;
};

std::ptrdiff_t first_index(const std::vector<std::string>& lines, const std::string& prefix) {
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].rfind(prefix, 0) == 0) return static_cast<std::ptrdiff_t>(i);
    return -1;
}
std::ptrdiff_t count_of(const std::vector<std::string>& lines, const std::string& line) {
    return std::count(lines.begin(), lines.end(), line);
}

TEST_F(FsmReaderRoad, WholeRoadOfTheDefaultSensor) {
    start(world_with([](Json&, Json&) {}));
    ASSERT_TRUE(run_until([&] { return shown("Charging"); }, 240)) << Json(statuses_).dump();

    // The sensor heard the road in order, and the erase only after the data went up.
    const auto lines = heard();
    const auto db = first_index(lines, "db100");
    const auto page = first_index(lines, "[page 8]");
    const auto go = first_index(lines, "go");
    ASSERT_GE(db, 0) << Json(lines).dump();
    EXPECT_LT(first_index(lines, "readreset"), db);
    EXPECT_LT(first_index(lines, "servstampb"), db);
    EXPECT_GT(page, db);
    EXPECT_GT(go, page);
    EXPECT_EQ(count_of(lines, "go"), 1);
    EXPECT_GT(first_index(lines, "servstampa"), go);
    EXPECT_GT(first_index(lines, "gpsrate5"), go);
    EXPECT_EQ(first_index(lines, "orgid"), -1);  // equal on both sides: not written
    EXPECT_GT(first_index(lines, "commitfw"), first_index(lines, "wifiaddapClubWiFi::"));

    // Firmware 78 written page by page, the sensor runs it; memory cleared; settings kept.
    const Json state = inspect();
    EXPECT_EQ(state["image"]["image_id"], "78");
    EXPECT_EQ(state["appsha"], 78);
    EXPECT_EQ(state["memory"]["records"], 0);
    EXPECT_EQ(state["committed_settings"]["gpsrate"], 5);
    // The server's time, whatever the server's clock says against ours.
    const double server_offset = sim_->control_get("/server/db")["clock_offset"].get<double>();
    EXPECT_TRUE(testing::SetToServerTime(state["clock_offset"].get<double>(), server_offset));

    // The server calls, in order, with the erase after the acknowledged completion.
    const Json paths = journal_paths("server");
    std::vector<std::string> expected = {"/kelvosync/checkserver",
                                         "/time/stamp",
                                         "/kelvo/devicedic",
                                         "/kelvosync/checkserver",
                                         "/time/stamp",
                                         "/kelvo/create_gpssessionsfromdates",
                                         "/api/chunkgroups",
                                         "/s3/uploadcredentials",
                                         "/kelvo/gpsduploadcomplete",
                                         "/kelvo/fw"};
    std::vector<std::string> got;
    for (const Json& p : paths) got.push_back(p.get<std::string>());
    got.resize(std::min(got.size(), expected.size()));
    EXPECT_EQ(got, expected);
    const Json journal = sim_->journal("server");
    for (const Json& entry : journal) {
        if (entry["path"] == "/kelvo/create_gpssessionsfromdates") {
            EXPECT_EQ(entry["body"]["dates"].size(), 2u);
        }
        if (entry["path"] == "/api/chunkgroups") {
            EXPECT_EQ(entry["body"]["numchunks"], (memory_.size() + 999) / 1000);
            EXPECT_FALSE(entry["body"]["meta"].contains("secretkey"));
            EXPECT_EQ(
                entry["body"]["meta"]["devicedic"]["wifiaps"],
                Json::array({{{"ssid", "ClubWiFi"}}}));  // the password went to the sensor only
            EXPECT_EQ(entry["body"]["meta"]["chunksize_upload"], 1000);
        }
        if (entry["path"] == "/kelvo/gpsduploadcomplete") {
            EXPECT_EQ(entry["status"], 200);
        }
    }

    // The object: its key, form and content.
    const Json objects = uploads();
    ASSERT_EQ(objects.size(), 1u);
    const std::string key = objects[0]["key"];
    EXPECT_TRUE(std::regex_match(
        key, std::regex(R"(gpsd\.42\.\d{4}_\d\d_\d\d_\d\d-\d\d-\d\d\.upload\.json\.gz)")))
        << key;
    EXPECT_EQ(objects[0]["content_type"], "application/json");
    EXPECT_EQ(objects[0]["content_encoding"], "gzip");
    const Json payload = object_json(key);
    std::vector<std::string> order;
    for (const auto& item : payload.items()) order.push_back(item.key());
    EXPECT_EQ(order, (std::vector<std::string>{"gpss", "meta", "fixsource", "syncstamp", "user"}));
    ASSERT_EQ(payload["gpss"].size(), memory_.size());
    for (std::size_t i = 0; i < memory_.size(); ++i)
        ASSERT_EQ(payload["gpss"][i], memory_[i].get<std::string>() + "\n") << i;
    EXPECT_EQ(payload["user"], 42);
    EXPECT_EQ(payload["fixsource"], "kelvo2");
    EXPECT_FALSE(payload["meta"].contains("secretkey"));
    EXPECT_EQ(payload.dump().find("kelvo-sim/secret"), std::string::npos);
    EXPECT_EQ(payload.dump().find("club-wifi-1"), std::string::npos);

    // Unplugging ends the run.
    sim_->control_post(std::string("/sensors/") + kSensor + "/unplug");
    EXPECT_TRUE(run_until([&] { return manager_->kelvosensors().empty(); }, 20));
}

TEST_F(FsmReaderRoad, ASensorStartingInItsBootloaderIsErasedOnlyAfterItsUpload) {
    start(world_with([](Json&, Json&) {}));
    {
        // Put the sensor into its bootloader before the program sees it.
        SerialComm comm(sim_->port_of(kSensor), "zqk2A7K3Q", 230400,
                        SerialCommEnv{"linux", nullptr});
        comm.pingpong("\nbb\n", 0, "<bb", "@", 3.0);
        comm.close();
    }
    ASSERT_EQ(inspect()["mode"], "bootloader");
    ASSERT_TRUE(run_until([&] { return shown("Charging"); }, 240)) << Json(statuses_).dump();
    const auto lines = heard();
    EXPECT_EQ(count_of(lines, "go"), 1);
    EXPECT_GT(first_index(lines, "go"), first_index(lines, "db100"));
    const Json objects = uploads();
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(object_json(objects[0]["key"])["gpss"].size(), memory_.size());
}

TEST_F(FsmReaderRoad, DownloadFaultsRestartTheDownloadAndNeverLoseData) {
    start(world_with([](Json&, Json&) {}));
    // A wrong check byte and a corrupt reply: each costs one pass of the download.
    sim_->control_post(std::string("/sensors/") + kSensor + "/faults",
                       Json{{"kind", "wrong_crc"}, {"count", 1}});
    ASSERT_TRUE(run_until([&] { return shown("Charging"); }, 240)) << Json(statuses_).dump();
    const auto lines = heard();
    EXPECT_GE(std::count(lines.begin(), lines.end(), "readreset"), 2);
    const Json objects = uploads();
    ASSERT_EQ(objects.size(), 1u);
    const Json gpss = object_json(objects[0]["key"])["gpss"];
    ASSERT_EQ(gpss.size(), memory_.size());
    EXPECT_EQ(gpss.back(), memory_.back().get<std::string>() + "\n");
    EXPECT_EQ(inspect()["memory"]["records"], 0);
}

// A sensor whose download never ends: each pass stops once it has more than the status's
// `write`, the download ends incomplete and the sensor keeps every record.
TEST_F(FsmReaderRoad, RecordsPastTheEndOfTheMemoryStopTheDownloadAndEraseNothing) {
    start(world_with([](Json&, Json&) {}));
    sim_->control_post(std::string("/sensors/") + kSensor + "/faults", Json{{"kind", "endless"}});
    ASSERT_TRUE(
        run_until([&] { return shown(resting_status(DataFate::incomplete, "Charging")); }, 240))
        << Json(statuses_).dump();
    EXPECT_EQ(count_of(heard(), "go"), 0) << "no erase";
    EXPECT_EQ(inspect()["memory"]["records"], memory_.size());
}

// A download that never arrives sound (a wrong check byte in every pass): nothing of it is
// uploaded (a part would overlap the whole upload of the next plug-in), the sensor keeps all
// of its data, and the row says so with the charge state beside it, pass after pass.
TEST_F(FsmReaderRoad, AnIncompleteDownloadUploadsNothingAndTheRowSaysTheDataIsKept) {
    start(world_with([](Json&, Json&) {}));
    sim_->control_post(
        std::string("/sensors/") + kSensor + "/faults",
        Json{{"kind", "wrong_crc"}, {"at", "chunk"}, {"index", 0}, {"count", kDownloadPasses}});
    const std::string kept = resting_status(DataFate::incomplete, "Charging");
    ASSERT_TRUE(
        run_until([&] { return std::count(statuses_.begin(), statuses_.end(), kept) >= 2; }, 240))
        << Json(statuses_).dump();
    EXPECT_EQ(count_of(heard(), "readreset"), kDownloadPasses);
    EXPECT_TRUE(uploads().empty());
    EXPECT_EQ(count_of(heard(), "go"), 0);
    EXPECT_EQ(inspect()["memory"]["records"], memory_.size());
    const auto paths = server_paths();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/api/chunkgroups"), 0);
    EXPECT_FALSE(shown("Charging")) << "no finished sync claimed";
}

TEST_F(FsmReaderRoad, HostileSettingsFromTheServerAreNotSent) {
    start(world_with([](Json& sensor, Json&) {
        sensor["server"]["appsha"] = 77;  // no firmware road
        sensor["server"]["gpsrate"] = "5\ngo";
        sensor["server"]["wifiaps"] = Json::array({Json{{"ssid", "Evil"}, {"password", "x\ngo"}},
                                                   Json{{"ssid", "Club"}, {"password", "pw"}}});
        sensor["memory"] = Json{{"records", Json::array()}};
    }));
    ASSERT_TRUE(run_until([&] { return shown("Charging"); }, 120)) << Json(statuses_).dump();
    const auto lines = heard();
    EXPECT_EQ(first_index(lines, "gpsrate"), -1);
    EXPECT_EQ(first_index(lines, "wifiaddapEvil"), -1);
    EXPECT_GE(first_index(lines, "wifiaddapClub::"), 0);
    // "go" went out once: for the empty download, never from a setting's value.
    EXPECT_EQ(count_of(lines, "go"), 1);
}

}  // namespace
}  // namespace kelvo::kelvo2

namespace kelvo::kelvo2 {
namespace {

// No firmware road: the sensor already runs the wanted firmware.
Json world_without_firmware_road() {
    return world_with([](Json& sensor, Json&) { sensor["server"]["appsha"] = 77; });
}

TEST_F(FsmReaderRoad, AServerMessageHoldsTheSensorBack) {
    start(world_without_firmware_road());
    sim_->control_post("/server/status", Json{{"status_message", "Down for maintenance"}});
    ASSERT_TRUE(run_until([&] { return shown("Down for maintenance"); }, 60))
        << Json(statuses_).dump();
    run_until([] { return false; }, 2);
    EXPECT_EQ(first_index(heard(), "readreset"), -1);
    EXPECT_EQ(inspect()["memory"]["records"], memory_.size());
}

TEST_F(FsmReaderRoad, RefusedCredentialsAndAnS3OutageKeepTheDataUntilTheUploadSucceeds) {
    start(world_without_firmware_road());
    sim_->control_post("/server/faults",
                       Json{{"path", "/s3/uploadcredentials"}, {"status", 401}, {"count", 1}});
    sim_->control_post("/s3/faults", Json{{"status", 503}, {"count", 4}});
    ASSERT_TRUE(run_until([&] { return shown("Charging"); }, 180)) << Json(statuses_).dump();
    EXPECT_TRUE(shown("Bad User/Password"));
    EXPECT_TRUE(std::any_of(statuses_.begin(), statuses_.end(), [](const std::string& s) {
        return s.rfind("Unable to reach ", 0) == 0;
    }));
    // Every attempt went to the one object key.
    const Json journal = sim_->journal("s3");
    std::set<std::string> keys;
    for (const Json& entry : journal)
        if (entry["method"] == "PUT" || entry["method"] == "POST")
            keys.insert(entry["path"].get<std::string>());
    EXPECT_EQ(keys.size(), 1u) << journal.dump();
    const Json objects = uploads();
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(object_json(objects[0]["key"])["gpss"].size(), memory_.size());
    EXPECT_EQ(inspect()["memory"]["records"], 0);
    EXPECT_EQ(count_of(heard(), "go"), 1);
}

// The record buffer goes into the payload as it is written: a preparation that fails after
// that sends the same payload, whole, on its next try.
TEST_F(FsmReaderRoad, AFailedPreparationSendsTheWholePayloadOnItsNextTry) {
    start(world_without_firmware_road());
    sim_->control_post("/server/faults",
                       Json{{"path", "/api/chunkgroups"}, {"status", 503}, {"count", 2}});
    ASSERT_TRUE(run_until([&] { return shown("Charging"); }, 180)) << Json(statuses_).dump();
    std::size_t preparations = 0;
    for (const Json& path : journal_paths("server")) preparations += path == "/api/chunkgroups";
    EXPECT_EQ(preparations, 3u) << "two refused, the third taken";
    const Json objects = uploads();
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(object_json(objects[0]["key"])["gpss"].size(), memory_.size());
    EXPECT_EQ(inspect()["memory"]["records"], 0);
}

// An object already under the upload's name is never replaced: the upload goes out under the
// next name, whole, its meta naming the object that holds it (the payload's end is written
// again after its records were released).
TEST_F(FsmReaderRoad, ANameHeldByAnotherObjectSendsTheWholePayloadUnderTheNextName) {
    start(world_without_firmware_road());
    auto now = std::make_shared<std::atomic<double>>(1'800'000'000.5);  // held still
    issued_s3names().set_clock(
        {[now] { return now->load(); }, [now](double s) { *now = *now + s; }});
    const std::string taken = issue_gpsd_name(42, "US/Eastern") + ".gz";
    issued_s3names().reset();
    const std::string other = "another machine's upload";
    ASSERT_EQ(sim_->request("control", "PUT", "/s3/object?bucket=kelvo-uploads&key=" + taken, other,
                            "application/octet-stream")
                  .status,
              200);
    ASSERT_TRUE(run_until([&] { return shown("Charging"); }, 180)) << Json(statuses_).dump();
    reset_issued_s3names();
    EXPECT_EQ(sim_->request("control", "GET", "/s3/object?bucket=kelvo-uploads&key=" + taken).body,
              other);
    const Json objects = uploads();
    ASSERT_EQ(objects.size(), 2u) << objects.dump();
    const std::string mine = objects[0]["key"] == taken ? objects[1]["key"] : objects[0]["key"];
    EXPECT_NE(mine, taken);
    const Json payload = object_json(mine);
    ASSERT_EQ(payload["gpss"].size(), memory_.size());
    EXPECT_EQ(payload["gpss"][0], memory_[0].get<std::string>() + "\n");
    EXPECT_EQ(payload["gpss"].back(), memory_.back().get<std::string>() + "\n");
    EXPECT_EQ(payload["meta"]["s3filenamegz"], mine);
    EXPECT_EQ(payload["user"], 42);
    EXPECT_EQ(inspect()["memory"]["records"], 0);
    EXPECT_EQ(count_of(heard(), "go"), 1);
}

TEST_F(FsmReaderRoad, ALinkDropMidDownloadKeepsTheDataForTheNextPlugIn) {
    start(world_without_firmware_road());
    sim_->control_post(std::string("/sensors/") + kSensor + "/faults",
                       Json{{"kind", "drop_link"}, {"after_bytes", 60000}, {"replug_after", 1}});
    ASSERT_TRUE(run_until([&] { return shown("Charging"); }, 180)) << Json(statuses_).dump();
    const Json objects = uploads();
    ASSERT_EQ(objects.size(), 1u);  // nothing went up from the broken run
    const Json gpss = object_json(objects[0]["key"])["gpss"];
    ASSERT_EQ(gpss.size(), memory_.size());
    EXPECT_EQ(gpss[0], memory_[0].get<std::string>() + "\n");
    EXPECT_EQ(inspect()["memory"]["records"], 0);
    EXPECT_EQ(count_of(heard(), "go"), 1);
}

}  // namespace
}  // namespace kelvo::kelvo2

namespace kelvo::kelvo2 {
namespace {

TEST_F(FsmReaderRoad, BootloaderVersionsChooseThePageTransfer) {
    struct Case {
        int blver;
        Json image_id;  // what the sensor's flash holds afterwards
        int appsha;
        std::string rest;  // the row once the road rests
    };
    // Version 4 has no page transfer here: the row says that the firmware was not updated.
    for (const Case& c :
         {Case{5, "78", 78, "Charging"}, Case{4, nullptr, 77, "Charging · Firmware Not Updated"}}) {
        SCOPED_TRACE(c.blver);
        TearDown();
        statuses_.clear();
        start(world_with([&](Json& sensor, Json&) { sensor["blver"] = c.blver; }));
        ASSERT_TRUE(run_until([&] { return shown(c.rest); }, 180)) << Json(statuses_).dump();
        const Json state = inspect();
        EXPECT_EQ(state["image"]["image_id"], c.image_id);
        EXPECT_EQ(state["appsha"], c.appsha);
        EXPECT_EQ(state["memory"]["records"], 0);  // the data went up and was cleared
    }
}

TEST_F(FsmReaderRoad, AnUnassignedSensorGetsOneFirmwarePassAndIsNeverErased) {
    start(world_with([](Json& sensor, Json&) { sensor["server"]["userid"] = nullptr; }));
    ASSERT_TRUE(
        run_until([&] { return shown("Please Assign Sensor") && inspect()["appsha"] == 78; }, 180))
        << Json(statuses_).dump();
    run_until([] { return false; }, 3);
    const auto lines = heard();
    EXPECT_EQ(first_index(lines, "go"), -1);
    EXPECT_EQ(first_index(lines, "readreset"), -1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[page 8]"), 1);
    EXPECT_EQ(inspect()["memory"]["records"], memory_.size());
    EXPECT_TRUE(uploads().empty());
}

}  // namespace
}  // namespace kelvo::kelvo2

namespace kelvo::kelvo2 {
namespace {

// A build without network saves the download as a JSON file in a folder named by the date,
// beside the working directory's contents, and erases only when the file holds every record.
TEST_F(FsmReaderRoad, AnOfflineBuildSavesTheDownloadAndErasesOnlyAFileThatHoldsEverything) {
    start(world_with([](Json&, Json&) {}));
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    BuildConfig offline = buildconfig();
    offline.disablenetwork = true;
    set_buildconfig(offline);
    const std::string savedrow = resting_status(DataFate::saved, "Charging");
    const std::string keptrow = resting_status(DataFate::kept_offline, "Charging");
    const bool charging = run_until([&] { return shown(savedrow) || shown(keptrow); }, 180);
    reset_buildconfig();
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(charging) << Json(statuses_).dump();
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_))
        if (entry.path().extension() == ".json") files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename().string().rfind("2200417___", 0), 0u);
    std::ifstream in(files[0]);
    const Json saved = Json::parse(in);
    ASSERT_TRUE(saved.is_array());
    EXPECT_TRUE(journal_paths("server").empty());  // nothing went to the network
    // Cleared exactly when every record made it into the file.
    const bool whole = saved.size() == memory_.size();
    EXPECT_EQ(inspect()["memory"]["records"], whole ? 0 : memory_.size());
    EXPECT_EQ(count_of(heard(), "go"), whole ? 1 : 0);
    EXPECT_EQ(shown(savedrow), whole);
    EXPECT_EQ(shown(keptrow), !whole);
}

// The saved file is the only copy once the sensor is erased: until it is surely on disk (its
// flush failed, or the folder's flush after the rename did) the sensor keeps its data, and
// the save is tried again.
TEST_F(FsmReaderRoad, AnOfflineSaveNotSurelyOnDiskKeepsTheDataUntilASaveSucceeds) {
    using Step = testing::FailingFileSystem::Step;
    testing::FailingFileSystem failing(Step::sync_folder, "___");  // serial___time.json
    ScopedFileSystem scoped(failing);
    start(world_with([](Json&, Json&) {}));
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    BuildConfig offline = buildconfig();
    offline.disablenetwork = true;
    set_buildconfig(offline);
    const bool folder_flush_failed = run_until([&] { return failing.failures() >= 2; }, 180);
    const auto go_then = count_of(heard(), "go");
    const Json records_then = inspect()["memory"]["records"];
    failing.arm(Step::sync, 1);
    const bool flush_failed = run_until([&] { return failing.failures() >= 3; }, 180);
    const auto go_later = count_of(heard(), "go");
    failing.arm(Step::none);
    const bool charging =
        run_until([&] { return shown(resting_status(DataFate::saved, "Charging")); }, 180);
    reset_buildconfig();
    std::filesystem::current_path(cwd);

    ASSERT_TRUE(folder_flush_failed && flush_failed) << failing.failures();
    EXPECT_EQ(go_then, 0);
    EXPECT_EQ(records_then, memory_.size());
    EXPECT_EQ(go_later, 0);
    ASSERT_TRUE(charging) << Json(statuses_).dump();
    EXPECT_EQ(count_of(heard(), "go"), 1);
    EXPECT_EQ(inspect()["memory"]["records"], 0);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos)
            << entry.path();
}

}  // namespace
}  // namespace kelvo::kelvo2

namespace kelvo::kelvo2 {
namespace {

// As on Linux, the system port leaves the listing while our link holds the chip (resets, pin
// switching): discovery keeps the sensor and its one worker, and the road completes.
TEST_F(FsmReaderRoad, TheRoadCompletesWhileHeldChipsHideTheirPort) {
    // A stuck motion sensor: the road resets the sensor through its pins.
    start(world_with([](Json& sensor, Json&) { sensor["status"]["imuisstuck"] = 1; }));
    std::set<const KelvoSensor*> sensors;
    int polls_while_hidden = 0;
    int polls_without_sensor = 0;
    const bool charging = run_until(
        [&] {
            const bool hidden = sim_->port_of(kSensor).empty();
            if (manager_->kelvosensors().empty()) {
                ++polls_without_sensor;
            } else {
                sensors.insert(manager_->kelvosensors()[0].second.get());
                if (hidden) {
                    ++polls_while_hidden;
                    EXPECT_TRUE(devicelist().contains("zqk2A7K3Q"));
                }
            }
            return shown("Charging");
        },
        240);
    ASSERT_TRUE(charging) << Json(statuses_).dump();
    EXPECT_GT(polls_while_hidden, 0);  // the port did vanish during the road
    EXPECT_EQ(polls_without_sensor, 0);
    EXPECT_EQ(sensors.size(), 1u);  // never dropped, never started again
    EXPECT_FALSE(shown("Device Unplugged."));

    const auto lines = heard();
    EXPECT_EQ(count_of(lines, "go"), 1);
    EXPECT_GT(first_index(lines, "go"), first_index(lines, "[page 8]"));
    const Json objects = uploads();
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(object_json(objects[0]["key"])["gpss"].size(), memory_.size());
    EXPECT_EQ(inspect()["memory"]["records"], 0);
    // Let go of for good: the port is listed again.
    EXPECT_FALSE(sim_->port_of(kSensor).empty());
}

}  // namespace
}  // namespace kelvo::kelvo2
