// The first-generation state machine against kelvo-sim, driven by the real discovery poll:
// the whole road, the erase only after an acknowledged upload of a complete download, and
// downloads, uploads and firmware that go wrong on purpose.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include <gtest/gtest.h>

#include "core/build_config.h"
#include "core/global_pickle.h"
#include "core/sandbox_path.h"
#include "devices/discovery_road.h"
#include "devices/kelvo1/worker.h"
#include "devices/shared/resting_status.h"
#include "formats/checksums.h"

namespace kelvo {
namespace {

constexpr const char* kSensor = "kelvo1";

// The sum covers the text between "$" and "*". The buffer holds two hex digits and the terminator,
// so snprintf would cut a sum above FF.
std::string sentence(const std::string& load) {
    char cs[3];
    std::snprintf(cs, sizeof cs, "%02X", static_cast<unsigned>(CheckSumCalc(load)));
    return "$" + load + "*" + cs;
}

Json world_with(const std::function<void(Json& sensor, Json& server)>& change) {
    return testing::sensor_world(kSensor, change);
}

// Runs the first-generation worker on the shared discovery road. A test changes the simulated
// world, calls start(), may add faults, and then waits in run_until() for a status or a request.
// What the sensor was told is read through heard(), what the server was asked through
// server_paths(), and the stored objects through uploads().
class Kelvo1Road : public testing::DiscoveryRoad {
  protected:
    Kelvo1Road() : DiscoveryRoad(kSensor, kelvo1::register_worker) {}

    void start(const Json& world) override {
        DiscoveryRoad::start(world);
        // Copied at the start because the erase leaves the simulator with 0 sentences, while the
        // uploaded list still has to be compared with what was there before.
        memory_ = sim_->control_get(std::string("/sensors/") + kSensor + "/memory");
    }

    // The sentences the sensor holds, with its end-of-data sentence, as the upload carries them.
    Json expected_gpss() const {
        // The end-of-data sentence is one more entry: 900 sentences give 901 entries, and an empty
        // memory gives 1.
        Json out = Json::array();
        for (const Json& s : memory_["sentences"]) out.push_back(Json{{"sentence", s}});
        out.push_back(Json{{"sentence", memory_["end"]}});
        return out;
    }

    Json memory_;
};

// Matches the beginning of a line, for commands that carry data after a fixed start, such as
// "[page". Like index_of() it gives a signed -1 when nothing matches, so ordering checks can
// compare the two results directly.
std::ptrdiff_t first_index(const std::vector<std::string>& lines, const std::string& prefix) {
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].rfind(prefix, 0) == 0) return static_cast<std::ptrdiff_t>(i);
    return -1;
}
std::ptrdiff_t count_of(const std::vector<std::string>& lines, const std::string& line) {
    return std::count(lines.begin(), lines.end(), line);
}
std::ptrdiff_t index_of(const std::vector<std::string>& lines, const std::string& line) {
    const auto it = std::find(lines.begin(), lines.end(), line);
    return it == lines.end() ? -1 : it - lines.begin();
}

TEST_F(Kelvo1Road, WholeRoadUploadsEverySentenceThenErases) {
    start(world_with([](Json&, Json&) {}));
    ASSERT_TRUE(run_until([&] { return shown("Charging"); }, 120)) << Json(statuses_).dump();

    const auto lines = heard();
    const auto ver = index_of(lines, "ver");
    const auto s = index_of(lines, "s");
    const auto readidx = index_of(lines, "readidx0");
    const auto d = index_of(lines, "d100");
    const auto go = index_of(lines, "go");
    // Presence is asserted for "ver" alone because the checks below form a rising chain from it: a
    // later command that was not heard has index -1 and breaks the chain.
    ASSERT_GE(ver, 0) << Json(lines).dump();
    EXPECT_LT(ver, s);
    EXPECT_LT(s, readidx);
    EXPECT_LT(readidx, d);
    EXPECT_GT(go, d);
    EXPECT_EQ(count_of(lines, "go"), 1);
    EXPECT_EQ(count_of(lines, "readidx0"), 1);
    // 900 sentences in chunks of 100: ten chunks, the last with the end of data.
    EXPECT_EQ(count_of(lines, "d100"), 10);
    // inspect() reports the sentences as a count, whereas memory_ holds the list itself.
    EXPECT_EQ(inspect()["memory"]["sentences"], 0);

    const std::vector<std::string> expected = {
        "/kelvosync/checkserver",   "/time/stamp",
        "/kelvo/devicedic",         "/kelvo/create_gpssessionsfromdates",
        "/api/chunkgroups",         "/s3/uploadcredentials",
        "/kelvo/gpsduploadcomplete"};
    auto paths = server_paths();
    // Keeps at most eight paths. An eighth request after the seven expected ones still makes the
    // comparison fail, and later requests do not clutter the message.
    paths.resize(std::min(paths.size(), expected.size() + 1));
    EXPECT_EQ(paths, expected);  // nothing after the completion (no firmware due)
    for (const Json& entry : sim_->journal("server")) {
        if (entry["path"] == "/kelvo/create_gpssessionsfromdates") {
            EXPECT_EQ(entry["body"]["user"], 41);
            // The whole memory comes down to one date, since a date already in the list is not
            // added again.
            EXPECT_EQ(entry["body"]["dates"].size(), 1u);
        }
        if (entry["path"] == "/api/chunkgroups") {
            EXPECT_EQ(entry["body"]["numchunks"], 1);
            EXPECT_FALSE(entry["body"].contains("meta"));
        }
        if (entry["path"] == "/kelvo/gpsduploadcomplete") {
            EXPECT_EQ(entry["status"], 200);
        }
    }

    const Json objects = uploads();
    ASSERT_EQ(objects.size(), 1u);
    const std::string key = objects[0]["key"];
    // The issued name ends in ".upload.json" and the stored object adds ".gz". Owner 41 is fixed
    // but the time is not, so the key is matched by pattern.
    EXPECT_TRUE(std::regex_match(
        key, std::regex(R"(gpsd\.41\.\d{4}_\d\d_\d\d_\d\d-\d\d-\d\d\.upload\.json\.gz)")))
        << key;
    const Json payload = object_json(key);
    std::vector<std::string> order;
    for (const auto& item : payload.items()) order.push_back(item.key());
    // The order of the keys is checked too. The body starts with "gpss", where sorted keys would
    // start with "fixsource", so the Json type has to keep insertion order.
    EXPECT_EQ(order, (std::vector<std::string>{"gpss", "meta", "fixsource", "syncstamp", "user"}));
    EXPECT_EQ(payload["gpss"], expected_gpss());
    EXPECT_EQ(payload["fixsource"], "kelvo");
    EXPECT_EQ(payload["user"], 41);
    // The body names the object it is stored in, so the name has to be settled before the body is
    // written.
    EXPECT_EQ(payload["meta"]["s3filenamegz"], key);
    // The reported count leaves out the end-of-data sentence: idx is 900 while "gpss" has 901
    // entries.
    EXPECT_EQ(payload["meta"]["idx"], 900);
    EXPECT_EQ(payload.dump().find("kelvo-sim/secret"), std::string::npos);

    // The temporary upload files are gone.
    for (const auto& entry : std::filesystem::directory_iterator(SandboxPath(true)))
        EXPECT_EQ(entry.path().filename().string().find("gpsd.41."), std::string::npos)
            << entry.path();

    // The device dictionary went into the key store.
    EXPECT_EQ(GlobalPickle().getkey("devicedic", "1100231").value("userid", Json()), 41);

    // The row and the screen messages show the sensor.
    EXPECT_NE(std::find(serials_.begin(), serials_.end(), Json("1100231")), serials_.end());
    EXPECT_NE(std::find(usernames_.begin(), usernames_.end(), Json("Ana Ruiz")), usernames_.end());
    EXPECT_TRUE(std::any_of(screeninfo_.begin(), screeninfo_.end(), [](const Json& m) {
        return m.value("status", Json()) == "Charging" && m.value("portid", "") == "zqk1F4R7T";
    }));

    // "Charging" is where the road rests while the sensor stays plugged in; pulling it out must
    // also take it off the manager's list.
    sim_->control_post(std::string("/sensors/") + kSensor + "/unplug");
    EXPECT_TRUE(run_until([&] { return manager_->kelvosensors().empty(); }, 20));
}

TEST_F(Kelvo1Road, EndOfDataOnlyIsErasedWithoutAnyUpload) {
    // With no sentences the download still brings the end-of-data sentence. That alone is not
    // worth an upload, so the road goes straight from "d100" to the erase without waiting for any
    // acknowledgement.
    start(world_with([](Json& sensor, Json&) {
        sensor["memory"] = Json{{"sentences", Json::array()}};
    }));
    ASSERT_TRUE(run_until([&] { return shown("Charging"); }, 60)) << Json(statuses_).dump();
    const auto lines = heard();
    EXPECT_EQ(count_of(lines, "go"), 1);
    EXPECT_GT(index_of(lines, "go"), index_of(lines, "d100"));
    const auto paths = server_paths();
    for (const char* path : {"/kelvo/create_gpssessionsfromdates", "/api/chunkgroups",
                             "/s3/uploadcredentials", "/kelvo/gpsduploadcomplete"})
        EXPECT_EQ(std::count(paths.begin(), paths.end(), path), 0) << path;
    EXPECT_EQ(uploads().size(), 0u);
}

TEST_F(Kelvo1Road, NonPositionSentencesAreUploadedBeforeTheErase) {
    const Json sentences = Json::array({sentence("T02,ACC,1,-3,980"), sentence("T03,BAT,4012")});
    start(world_with([&](Json& sensor, Json&) {
        sensor["memory"] = Json{{"sentences", sentences}};
    }));
    ASSERT_TRUE(run_until([&] { return shown("Charging"); }, 60)) << Json(statuses_).dump();
    const auto paths = server_paths();
    // Neither sentence is a position, so no date is collected and there are no sessions to create.
    // The upload must not depend on dates, or the erase would destroy these two sentences unsent.
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/kelvo/create_gpssessionsfromdates"), 0);
    const auto complete = std::find(paths.begin(), paths.end(), "/kelvo/gpsduploadcomplete");
    ASSERT_NE(complete, paths.end());
    const Json objects = uploads();
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(object_json(objects[0]["key"])["gpss"], expected_gpss());
    EXPECT_EQ(count_of(heard(), "go"), 1);
    EXPECT_EQ(inspect()["memory"]["sentences"], 0);
}

TEST_F(Kelvo1Road, AWrongChecksumRestartsTheDownloadFromTheStart) {
    start(world_with([](Json&, Json&) {}));
    // One bad reply is enough. The sentence that fails its checksum is not stored, so the download
    // is incomplete, and erasing after it would lose that sentence for good. The reader therefore
    // goes back to "readidx0" and fetches everything again.
    sim_->control_post(std::string("/sensors/") + kSensor + "/faults",
                       Json{{"kind", "wrong_crc"}, {"count", 1}});
    ASSERT_TRUE(run_until([&] { return shown("Charging"); }, 120)) << Json(statuses_).dump();
    const auto lines = heard();
    EXPECT_EQ(count_of(lines, "readidx0"), 2);
    // The erase only after the second, whole download.
    const auto second =
        std::find(std::find(lines.begin(), lines.end(), "readidx0") + 1, lines.end(), "readidx0");
    EXPECT_GT(index_of(lines, "go"), second - lines.begin());
    const Json objects = uploads();
    ASSERT_EQ(objects.size(), 1u);
    // Equality with a single copy shows that what the first pass had buffered was thrown away; if
    // it were kept, the early sentences would appear twice.
    EXPECT_EQ(object_json(objects[0]["key"])["gpss"], expected_gpss());
    EXPECT_EQ(count_of(lines, "go"), 1);
}

// A sensor whose download never ends: each pass stops once it has more sentences than the
// status's `idx` and starts over; nothing is erased.
TEST_F(Kelvo1Road, SentencesPastTheReportedCountStopTheDownloadAndEraseNothing) {
    start(world_with([](Json&, Json&) {}));
    sim_->control_post(std::string("/sensors/") + kSensor + "/faults", Json{{"kind", "endless"}});
    // A third rewind means that two passes have already been given up, so the checks below look at
    // a machine that had its chances to upload or erase.
    ASSERT_TRUE(run_until([&] { return count_of(heard(), "readidx0") >= 3; }, 120))
        << Json(statuses_).dump();
    EXPECT_EQ(count_of(heard(), "go"), 0);
    EXPECT_TRUE(uploads().empty());
    EXPECT_EQ(inspect()["memory"]["sentences"], 900);
}

TEST_F(Kelvo1Road, NoEraseUntilTheUploadIsAcknowledged) {
    start(world_with([](Json&, Json&) {}));
    // Without a "count" the fault applies until control_delete() removes it, so the upload stays
    // unacknowledged however often the completion is sent.
    sim_->control_post("/server/faults",
                       Json{{"path", "/kelvo/gpsduploadcomplete"}, {"status", 500}});
    // Waiting for three refused completions shows that the request is repeated, and that a refusal
    // is not taken for an acknowledgement on a later try.
    ASSERT_TRUE(run_until(
        [&] {
            const auto paths = server_paths();
            return std::count(paths.begin(), paths.end(), "/kelvo/gpsduploadcomplete") >= 3;
        },
        60));
    EXPECT_EQ(count_of(heard(), "go"), 0);
    EXPECT_EQ(inspect()["memory"]["sentences"], 900);

    // Once the server acknowledges, the erase follows that acknowledgement.
    sim_->control_delete("/server/faults");
    ASSERT_TRUE(run_until([&] { return shown("Charging"); }, 120)) << Json(statuses_).dump();
    EXPECT_EQ(count_of(heard(), "go"), 1);
    EXPECT_EQ(inspect()["memory"]["sentences"], 0);
}

TEST_F(Kelvo1Road, ALinkDroppedMidDownloadKeepsTheData) {
    start(world_with([](Json&, Json&) {}));
    sim_->control_post(std::string("/sensors/") + kSensor + "/faults",
                       Json{{"kind", "drop_link"}, {"after_bytes", 20000}, {"replug_after", 1}});
    ASSERT_TRUE(run_until([&] { return shown("Charging"); }, 120)) << Json(statuses_).dump();
    const Json objects = uploads();
    // One object with the full list means that the part read before the link dropped was neither
    // uploaded by itself nor joined to the download made after the replug.
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(object_json(objects[0]["key"])["gpss"], expected_gpss());
    EXPECT_EQ(inspect()["memory"]["sentences"], 0);
}

TEST_F(Kelvo1Road, UnpluggedWhileFinalizingItIsErasedWithoutASecondCopy) {
    start(world_with([](Json&, Json&) {}));
    // The delay holds the completion's answer back for two seconds, which keeps the road in
    // "Finalizing" long enough to pull the sensor out there. With count 1, later completions are
    // answered at once.
    sim_->control_post("/server/faults",
                       Json{{"path", "/kelvo/gpsduploadcomplete"}, {"delay", 2.0}, {"count", 1}});
    ASSERT_TRUE(run_until([&] { return shown("Finalizing"); }, 120)) << Json(statuses_).dump();
    sim_->control_post(std::string("/sensors/") + kSensor + "/unplug", Json{{"replug_after", 1}});
    // Forgets the statuses seen so far, so that the "Charging" awaited next belongs to the time
    // after the unplug.
    statuses_.clear();
    ASSERT_TRUE(run_until([&] { return shown("Charging"); }, 120)) << Json(statuses_).dump();
    const Json objects = uploads();
    // The data had already been stored when the sensor left. After the replug it is still in the
    // sensor's memory, and it has to be erased without being stored a second time.
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(object_json(objects[0]["key"])["gpss"], expected_gpss());
    EXPECT_EQ(count_of(heard(), "go"), 1);
    EXPECT_EQ(inspect()["memory"]["sentences"], 0);
}

TEST_F(Kelvo1Road, FirmwareIsWrittenWithVariantFiveForAnyBootloader) {
    show_console();
    start(world_with([](Json& sensor, Json&) {
        // This generation does not know bootloader 6. It reports an error and writes with variant
        // 5, which the log checks below confirm. The server's version 78 is what makes an update
        // due.
        sensor["blver"] = 6;
        sensor["server"]["appsha"] = 78;
        sensor["memory"] = Json{{"sentences", Json::array()}};
    }));
    ASSERT_TRUE(run_until([&] { return shown("Charging"); }, 120)) << Json(statuses_).dump();
    const Json state = inspect();
    EXPECT_EQ(state["image"]["image_id"], "78");
    EXPECT_EQ(state["appsha"], 78);
    const auto lines = heard();
    // The erase before the firmware, as this generation does.
    EXPECT_LT(index_of(lines, "go"), first_index(lines, "[page"));
    EXPECT_GE(index_of(lines, "appsha78"), 0);
    EXPECT_GE(index_of(lines, "boot"), 0);
    EXPECT_TRUE(logged("error", "UNKNOWN BOOTLOADER VERSION 6, TRY TO RECOVER"));
    EXPECT_TRUE(logged("debug", "Using Firmware Bootload 5"));
    EXPECT_TRUE(logged("info", "Sync complete"));
}

// A sensor found in its bootloader gets its firmware, is started, and its road goes back to
// identification and sync in the same plug-in: uploaded, then erased.
TEST_F(Kelvo1Road, ASensorFoundInItsBootloaderIsSyncedAfterItsFirmware) {
    start(world_with([](Json& sensor, Json&) {
        sensor["app_valid"] = false;
        sensor["server"]["appsha"] = 78;
    }));
    // Makes sure the test begins where it claims to; from a running application the road would
    // pass through identification and sync without this detour.
    ASSERT_EQ(inspect()["mode"], "bootloader");
    ASSERT_TRUE(run_until([&] { return shown("Charging"); }, 180)) << Json(statuses_).dump();
    const auto lines = heard();
    EXPECT_GE(index_of(lines, "appsha78"), 0);
    // The download has to wait until the firmware is in place.
    EXPECT_GT(index_of(lines, "d100"), index_of(lines, "appsha78"));
    EXPECT_EQ(count_of(lines, "go"), 1);
    const Json objects = uploads();
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(object_json(objects[0]["key"])["gpss"], expected_gpss());
    EXPECT_EQ(inspect()["memory"]["sentences"], 0);
}

// A build without network asks no server, keeps the data on the sensor and says so.
TEST_F(Kelvo1Road, AnOfflineBuildAsksNoServerAndKeepsTheData) {
    start(world_with([](Json&, Json&) {}));
    BuildConfig offline = buildconfig();
    offline.disablenetwork = true;
    set_buildconfig(offline);
    // The expected text comes from the function that words the resting status for data kept
    // offline, so the test follows a change of wording.
    const std::string kept = resting_status(DataFate::kept_offline, "Charging");
    ASSERT_TRUE(run_until([&] { return shown(kept); }, 120)) << Json(statuses_).dump();
    EXPECT_TRUE(server_paths().empty());
    EXPECT_TRUE(journal_paths("s3").empty());
    EXPECT_EQ(count_of(heard(), "go"), 0);
    EXPECT_EQ(inspect()["memory"]["sentences"], 900);
}

// A sensor without an owner: its firmware is brought up to date at once, then the owner check
// keeps failing (every 5 s) with nothing downloaded and nothing erased.
TEST_F(Kelvo1Road, AnUnassignedSensorGetsItsFirmwareAndKeepsItsData) {
    start(world_with([](Json& sensor, Json&) {
        sensor["server"]["userid"] = nullptr;
        sensor["server"]["appsha"] = 78;
    }));
    ASSERT_TRUE(run_until(
        [&] {
            const auto paths = server_paths();
            // A second dictionary request means that the owner check has failed once and been
            // repeated, which gives a wrong download or a second firmware write time to show.
            return std::count(paths.begin(), paths.end(), "/kelvo/devicedic") >= 2;
        },
        60));
    EXPECT_TRUE(shown("Please Assign Sensor"));
    const Json state = inspect();
    EXPECT_EQ(state["appsha"], 78);
    EXPECT_EQ(state["memory"]["sentences"], 900);
    const auto lines = heard();
    // The firmware is written once, although the owner check that follows it runs again and again.
    EXPECT_EQ(count_of(lines, "appsha78"), 1);
    for (const char* line : {"readidx0", "d100", "go"}) EXPECT_EQ(count_of(lines, line), 0) << line;
    const auto paths = server_paths();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/s3/uploadcredentials"), 0);
    EXPECT_EQ(uploads().size(), 0u);
}

// Refused credentials: the row says so, and the sensor keeps its data until an upload with
// credentials the server gives later is acknowledged.
TEST_F(Kelvo1Road, RefusedCredentialsShowBadUserPasswordAndKeepTheData) {
    const Json sentences = Json::array({sentence("T02,ACC,1,-3,980")});
    start(world_with([&](Json& sensor, Json&) {
        sensor["memory"] = Json{{"sentences", sentences}};
    }));
    // The refusal lasts until it is deleted below, so the row can show it and "go" can be checked
    // while no credentials are to be had.
    sim_->control_post("/server/faults", Json{{"path", "/s3/uploadcredentials"}, {"status", 401}});
    ASSERT_TRUE(run_until([&] { return shown("Bad User/Password"); }, 60))
        << Json(statuses_).dump();
    EXPECT_EQ(count_of(heard(), "go"), 0);
    sim_->control_delete("/server/faults");
    ASSERT_TRUE(run_until([&] { return shown("Charging"); }, 60)) << Json(statuses_).dump();
    // The refused attempt stored nothing, so the later one leaves the single object.
    EXPECT_EQ(uploads().size(), 1u);
    EXPECT_EQ(count_of(heard(), "go"), 1);
    EXPECT_EQ(inspect()["memory"]["sentences"], 0);
}

// Developer mode: no server-status message is asked for, and a readable copy of the upload
// (keys sorted, indent 4, "," and ":") stays in the temporary directory as "d" + its name.
TEST_F(Kelvo1Road, DeveloperModeKeepsAReadableCopyOfTheUpload) {
    const Json sentences = Json::array({sentence("T02,ACC,1,-3,980"), sentence("T03,BAT,4012")});
    show_console(true);
    start(world_with([&](Json& sensor, Json&) {
        sensor["memory"] = Json{{"sentences", sentences}};
    }));
    ASSERT_TRUE(run_until([&] { return shown("Charging"); }, 60)) << Json(statuses_).dump();
    const auto paths = server_paths();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/kelvosync/checkserver"), 0);
    const Json objects = uploads();
    ASSERT_EQ(objects.size(), 1u);
    const std::string key = objects[0]["key"];
    const std::string name = key.substr(0, key.size() - 3);  // without ".gz"
    const std::filesystem::path copy = std::filesystem::path(SandboxPath(true)) / ("d" + name);
    ASSERT_TRUE(std::filesystem::exists(copy)) << copy;
    std::ifstream in(copy, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Sorted keys put "fixsource" before "gpss", unlike the uploaded body, which starts with
    // "gpss".
    EXPECT_EQ(text.rfind("{\n    \"fixsource\":\"kelvo\",\n    \"gpss\":[\n        {\n", 0), 0u)
        << text.substr(0, 200);
    // Both sides are parsed into nlohmann::json, which sorts its keys, so the different key order
    // does not matter and the contents alone are compared.
    EXPECT_EQ(nlohmann::json::parse(text), nlohmann::json::parse(object_json(key).dump()));
}

}  // namespace
}  // namespace kelvo
