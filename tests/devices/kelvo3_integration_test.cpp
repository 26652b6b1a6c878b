// The third-generation state machine against kelvo-sim: the whole road from plug-in to the
// watching loop, and the faults that must never cost a sensor its data.
#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud/codec.h"
#include "cloud/sigv4.h"
#include "cloud/text_codec.h"
#include "core/build_config.h"
#include "core/queue_network.h"
#include "core/wait.h"
#include "devices/kelvo3/fsm_reader.h"
#include "devices/kelvo3/sensor_settings.h"
#include "devices/kelvo3/worker.h"
#include "devices/shared/resting_status.h"
#include "devices/sim_machine_run.h"
#include "engine/device_list.h"
#include "engine/issued_names.h"
#include "engine/semaphores.h"
#include "engine/upload_ledger.h"
#include "kelvo_sim_fixture.h"
#include "scoped_key_store.h"
#include "server_time.h"

namespace kelvo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::KelvoSim;
using testing::SimMachineRun;

constexpr double kServerClockOffset = 1000.0;

// The sensor's recorded memory: bytes of every value, different in every block.
std::string memory_of(long bytes) {
    std::string memory(static_cast<std::size_t>(bytes), '\0');
    for (long i = 0; i < bytes; ++i)
        memory[static_cast<std::size_t>(i)] = static_cast<char>((i * 31 + i / 4093) & 0xFF);
    return memory;
}

struct SensorIdentity {
    std::string id = "kelvo3";
    std::string mac = "24:6f:28:a1:b2:c3";
    int userid = 43;
};

Json kelvo3_sensor(const SensorIdentity& who, long memory_bytes, Json sensor_patch = Json::object(),
                   Json server_patch = Json::object()) {
    Json sensor = {{"id", who.id},
                   {"generation", 3},
                   {"mac", who.mac},
                   {"fwid", 300},
                   {"serial", "3000417"},
                   {"org", 5},
                   {"xapps", "imu hr gps"},
                   {"apps", "imu gps"},
                   {"batstat", "chrging"},
                   {"domga", 1},
                   {"etc.hr", Json::object()},
                   {"hr_strap", {{"id", "c4:7c:8d:11:22:33"}, {"name", "HRM-Pro"}}},
                   {"memory", {{"base64", base64_encode(memory_of(memory_bytes))}}},
                   {"server",
                    {{"userid", who.userid},
                     {"username", "Cleo Park"},
                     {"xapps", {"imu", "hr", "gps"}},
                     {"fwid", 300},
                     {"serial", "3000418"},
                     {"orgid", 6},
                     {"timezone", "Europe/London"},
                     {"lcloffset", -18000},
                     {"domga", 1}}}};
    sensor.merge_patch(sensor_patch);
    sensor["server"].merge_patch(server_patch);
    return sensor;
}

Json kelvo3_world_of(Json sensors) {
    return Json{
        {"server",
         {{"clock_offset", kServerClockOffset},
          {"partitions", {{{"fwid", 310}, {"size", 3 * 4096 + 100}, {"seed", 310}}}},
          {"objects", {{{"key", "mga_ano.ubx.z"}, {"mga", {{"messages", 40}, {"seed", 7}}}}}}}},
        {"sensors", std::move(sensors)}};
}

Json kelvo3_world(long memory_bytes, Json sensor_patch = Json::object(),
                  Json server_patch = Json::object()) {
    return kelvo3_world_of(Json::array(
        {kelvo3_sensor({}, memory_bytes, std::move(sensor_patch), std::move(server_patch))}));
}

std::vector<std::string> heard_lines(const Json& inspection) {
    std::vector<std::string> out;
    for (const auto& entry : inspection["heard"]) out.push_back(entry["line"].get<std::string>());
    return out;
}

double heard_time(const Json& inspection, const std::string& line) {
    for (const auto& entry : inspection["heard"])
        if (entry["line"] == line) return entry["time"].get<double>();
    return -1;
}

// The commands of the road, without the status reads and version checks between them.
std::vector<std::string> road_commands(const std::vector<std::string>& heard) {
    std::vector<std::string> out;
    for (const auto& line : heard) {
        // Status reads, version checks and the command lines in front of binary frames.
        if (line == "s()" || line == "ver" || line == "mga" || line == "ota") continue;
        if (line.rfind("[mga chunk", 0) == 0) {
            if (out.empty() || out.back() != "[mga chunks]") out.push_back("[mga chunks]");
            continue;
        }
        if (line == "dump" && !out.empty() && out.back() == "dump*") continue;
        out.push_back(line == "dump" ? "dump*" : line);
    }
    return out;
}

class Kelvo3SimTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_qnet();
        reset_semaphores();
        reset_devicelist();
        reset_issued_s3names();
        reset_buildconfig();
    }
    void TearDown() override { reset_buildconfig(); }
    // Each world with a key store of its own: the sensors of every world hold the same memory,
    // and an upload remembered in one world's store is not in the next world's S3.
    void start(long memory_bytes, Json sensor_patch = Json::object(),
               Json server_patch = Json::object(), double scale = 0.2) {
        original_ = memory_of(memory_bytes);
        start_world(kelvo3_world(memory_bytes, sensor_patch, server_patch), scale);
    }
    void start_world(const Json& world, double scale) {
        store_.reset();
        store_.emplace();
        sim_ = std::make_unique<KelvoSim>(KelvoSim::Options{.world = world});
        sim_->export_environment();
        scale_.emplace(scale);
    }
    std::unique_ptr<SimMachineRun> machine() {
        return std::make_unique<SimMachineRun>(kelvo3::FsmKelvo3SensorWorker,
                                               sim_->port_of("kelvo3"));
    }
    // The memory the sensor started with.
    const std::string& memory() const { return original_; }
    Json objects() const {
        return sim_->control_get("/s3/objects?bucket=kelvo-uploads")["objects"];
    }
    Json uploads() const {
        Json out = Json::array();
        for (const auto& object : objects())
            if (object["key"].get<std::string>().rfind("t3.", 0) == 0) out.push_back(object);
        return out;
    }
    std::string object_bytes(const std::string& key) const {
        const auto reply =
            sim_->request("control", "GET", "/s3/object?bucket=kelvo-uploads&key=" + key);
        EXPECT_EQ(reply.status, 200);
        return reply.body;
    }
    Json journal_entries(const std::string& path) const {
        Json out = Json::array();
        for (const auto& entry : sim_->journal("server"))
            if (entry["path"] == path) out.push_back(entry);
        return out;
    }
    // Discovery sees the sensor's port go and the run ends.
    bool run_ends_when_the_port_goes(SimMachineRun& run) {
        for (int i = 0; i < 600 && !sim_->port_of("kelvo3").empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!sim_->port_of("kelvo3").empty()) return false;
        run.unplugged();
        return run.wait_end(60);
    }
    // A full run on the port as it is now: the road to the watching loop.
    void run_to_watching() {
        auto run = machine();
        ASSERT_TRUE(run->wait_status({"Charging", "Ready"}))
            << ::testing::PrintToString(run->statuses());
        run->stop();
    }

    std::optional<testing::ScopedKeyStore> store_;
    std::unique_ptr<KelvoSim> sim_;
    std::optional<ScopedTimescale> scale_;
    std::string original_;
};

TEST_F(Kelvo3SimTest, TheWholeRoadUploadsTheMemoryThenClearsItAndBringsTheSensorUpToDate) {
    start(5 * 4096 + 1234);
    const std::string original = memory();
    ASSERT_EQ(original.size(), 5u * 4096 + 1234);

    auto run = machine();
    ASSERT_TRUE(run->wait_status({"Charging", "Ready"}))
        << ::testing::PrintToString(run->statuses());
    run->stop();
    const Json sensor = sim_->inspect("kelvo3");

    // The sensor heard the road in order.
    const auto commands = road_commands(heard_lines(sensor));
    EXPECT_THAT(commands, ElementsAre("dumpstart", "dump*", "clear", "mgastart", "[mga chunks]",
                                      "mgadone", ::testing::StartsWith("stamp"), "tz-18000",
                                      "serial3000418", "org6", "xappsimu hr gps"));
    const auto heard = heard_lines(sensor);
    EXPECT_EQ(std::count(heard.begin(), heard.end(), "dump"), 7) << "six blocks and the end";

    // The object holds exactly the gzip of the memory.
    const Json ups = uploads();
    ASSERT_EQ(ups.size(), 1u);
    const std::string key = ups[0]["key"].get<std::string>();
    EXPECT_TRUE(
        std::regex_match(key, std::regex(R"(t3\.43\.\d{4}_\d\d_\d\d_\d\d-\d\d-\d\d\.upload\.gz)")))
        << key;
    EXPECT_EQ(ups[0].value("content_encoding", ""), "gzip");
    EXPECT_EQ(ups[0].value("content_type", ""), "application/json");
    const std::string stored = object_bytes(key);
    ASSERT_GE(stored.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(stored[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(stored[1]), 0x8b);
    EXPECT_TRUE(gzip_decompress(stored) == original) << "the object is the memory, gzipped";

    // The chunk group carries the whole state machine dictionary.
    const Json groups = journal_entries("/api/chunkgroups");
    ASSERT_EQ(groups.size(), 1u);
    const Json body = groups[0]["body"];
    EXPECT_EQ(body["user"], 43);
    const Json meta = body["meta"];
    EXPECT_EQ(meta["s3filename"], key);
    EXPECT_EQ(meta["syncdates"], Json::array());
    EXPECT_EQ(meta["dev"]["used"], original.size());
    EXPECT_EQ(meta["dev"]["mac32"], meta["dev"]["addr"]);
    EXPECT_EQ(meta["srv"]["userid"], 43);
    EXPECT_EQ(meta["s3"], Json::object()) << "no credentials in the meta";
    EXPECT_TRUE(meta["serverstatus"].is_object());

    // "clear" only after the completion call returned 200; the memory is empty afterwards.
    const Json completions = journal_entries("/kelvo3/uploadcomplete");
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0]["status"], 200);
    EXPECT_EQ(completions[0]["body"]["s3filename"], key);
    EXPECT_GT(heard_time(sensor, "clear"), completions[0]["time"].get<double>());
    EXPECT_EQ(sensor["memory"]["bytes"], 0);

    // Time: the server's clock (not the local one) in GPS time; the owner's zone.
    EXPECT_TRUE(testing::SetToServerTime(sensor["clock_offset"].get<double>(), kServerClockOffset));
    EXPECT_EQ(sensor["tz"], -18000);
    EXPECT_EQ(sensor["serial"], "3000418");
    // Assistance data: the object inflated, all of it acknowledged.
    const auto mga =
        sim_->request("control", "GET", "/s3/object?bucket=kelvo-uploads&key=mga_ano.ubx.z");
    EXPECT_EQ(sensor["mga"]["bytes"], zlib_decompress(mga.body).size());
    EXPECT_EQ(sensor["mga"]["messages"], 40);
}

TEST_F(Kelvo3SimTest, AnEmptyMemoryIsClearedWithoutADumpOrUpload) {
    start(0);
    run_to_watching();
    const auto heard = heard_lines(sim_->inspect("kelvo3"));
    EXPECT_EQ(std::count(heard.begin(), heard.end(), "dumpstart"), 0);
    EXPECT_EQ(std::count(heard.begin(), heard.end(), "clear"), 1);
    EXPECT_TRUE(uploads().empty());
    EXPECT_TRUE(journal_entries("/api/chunkgroups").empty());
}

// Aimed faults in the dump, one sensor each, all synced at once. A fault that can leave the
// dump in doubt hits every attempt of the run: nothing is uploaded, "clear" is never sent, the
// memory is intact and the next plug-in uploads everything and then clears. Input in front of
// the acknowledgement is neither taken for it nor for a block length: that dump completes.
TEST_F(Kelvo3SimTest, AimedDumpFaultsNeverCostTheMemoryAndTheNextPlugInUploadsEverything) {
    constexpr long kMemoryBytes = 4 * 4096 + 77;
    const Json every_attempt = {{"count", kelvo3::kDumpAttempts}};
    auto each_attempt = [&](Json fault) {
        fault.merge_patch(every_attempt);
        return fault;
    };
    const struct Case {
        const char* name;
        Json fault;
        bool completes = false;  // the dump completes in the first run despite the fault
        bool silent = false;     // spoken to again once the dump has been given up
    } cases[] = {
        {"crc mismatch at block 2",
         each_attempt({{"kind", "wrong_crc"}, {"at", "dump"}, {"index", 2}})},
        {"length 0 (the end) at block 1",
         each_attempt({{"kind", "bad_length"}, {"at", "dump"}, {"index", 1}, {"length", 0}})},
        {"length above 4096",
         each_attempt({{"kind", "bad_length"}, {"at", "dump"}, {"index", 1}, {"length", 4097}})},
        {"length shorter than the block",
         each_attempt({{"kind", "bad_length"}, {"at", "dump"}, {"index", 2}, {"length", 100}})},
        {"length longer than the last block",
         each_attempt({{"kind", "bad_length"}, {"at", "dump"}, {"index", 4}, {"length", 4000}})},
        {"a stray line where a block belongs",
         each_attempt({{"kind", "stray_line"}, {"before", "dump"}, {"text", "ERR busy"}})},
        {"silence after block 2", {{"kind", "silence"}, {"at", "dump"}, {"index", 2}}, false, true},
        {"a stray line before the acknowledgement",
         {{"kind", "stray_line"}, {"before", "dumpstart"}, {"text", "ER"}},
         true},
        {"an empty line before the acknowledgement",
         {{"kind", "empty_ack"}, {"before", "dumpstart"}},
         true},
    };
    const std::size_t n = std::size(cases);
    Json sensors = Json::array();
    std::vector<SensorIdentity> who;
    for (std::size_t i = 0; i < n; ++i) {
        char mac[32];
        std::snprintf(mac, sizeof mac, "24:6f:28:a1:b2:%02x", static_cast<unsigned>(0x10 + i));
        who.push_back({"s" + std::to_string(i), mac, static_cast<int>(100 + i)});
        sensors.push_back(kelvo3_sensor(who.back(), kMemoryBytes));
    }
    original_ = memory_of(kMemoryBytes);
    start_world(kelvo3_world_of(sensors), 0.2);
    auto uploads_of = [&](std::size_t i) {
        Json out = Json::array();
        const std::string prefix = "t3." + std::to_string(who[i].userid) + ".";
        for (const auto& object : uploads())
            if (object["key"].get<std::string>().rfind(prefix, 0) == 0) out.push_back(object);
        return out;
    };
    auto run_all = [&] {
        std::vector<std::unique_ptr<SimMachineRun>> runs;
        for (std::size_t i = 0; i < n; ++i)
            runs.push_back(std::make_unique<SimMachineRun>(kelvo3::FsmKelvo3SensorWorker,
                                                           sim_->port_of(who[i].id)));
        return runs;
    };

    for (std::size_t i = 0; i < n; ++i)
        sim_->control_post("/sensors/" + who[i].id + "/faults", cases[i].fault);
    {
        auto runs = run_all();
        for (std::size_t i = 0; i < n; ++i) {
            if (!cases[i].silent) continue;
            SCOPED_TRACE(cases[i].name);
            // Past the dump and its retries: the services need a sensor that answers.
            ASSERT_TRUE(runs[i]->wait_status({"Getting credentials"}, 60))
                << ::testing::PrintToString(runs[i]->statuses());
            sim_->control_post("/sensors/" + who[i].id + "/faults",
                               {{"kind", "silence"}, {"on", false}});
        }
        // A dump given up leaves the data on the sensor: the row says so, never "Charging".
        const std::string kept = resting_status(DataFate::incomplete, "Charging");
        for (std::size_t i = 0; i < n; ++i) {
            SCOPED_TRACE(cases[i].name);
            ASSERT_TRUE(runs[i]->wait_status({cases[i].completes ? "Charging" : kept}))
                << ::testing::PrintToString(runs[i]->statuses());
            const auto statuses = runs[i]->statuses();
            EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "Charging") > 0,
                      cases[i].completes);
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const Json sensor = sim_->inspect(who[i].id);
        EXPECT_TRUE(sensor["aimed_faults"].empty()) << "the fault fired";
        const auto heard = heard_lines(sensor);
        const auto commands = road_commands(heard);
        EXPECT_THAT(commands, ::testing::Contains("mgadone")) << "the services go on";
        if (c.completes) {
            EXPECT_EQ(std::count(heard.begin(), heard.end(), "dumpstart"), 1);
            EXPECT_EQ(std::count(heard.begin(), heard.end(), "clear"), 1);
            ASSERT_EQ(uploads_of(i).size(), 1u);
            EXPECT_TRUE(gzip_decompress(object_bytes(uploads_of(i)[0]["key"])) == memory());
            EXPECT_EQ(sensor["memory"]["bytes"], 0);
            continue;
        }
        EXPECT_EQ(std::count(heard.begin(), heard.end(), "clear"), 0);
        EXPECT_EQ(sensor["memory"]["bytes"], kMemoryBytes);
        EXPECT_EQ(sensor["memory"]["sha256"], sha256_hex(memory()));
        EXPECT_TRUE(uploads_of(i).empty());
        if (!c.silent) {
            EXPECT_EQ(std::count(heard.begin(), heard.end(), "dumpstart"), kelvo3::kDumpAttempts)
                << "retried in the run";
        }
    }
    for (const auto& entry : journal_entries("/kelvo3/uploadcomplete"))
        EXPECT_EQ(entry["status"], 200);

    // The next plug-in, with the faults gone.
    for (std::size_t i = 0; i < n; ++i) {
        sim_->control_delete("/sensors/" + who[i].id + "/faults");
        sim_->control_post("/sensors/" + who[i].id + "/unplug", {{"replug_after", 0.1}});
    }
    for (std::size_t i = 0; i < n; ++i)
        for (int t = 0; t < 200 && sim_->port_of(who[i].id).empty(); ++t)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    reset_devicelist();
    {
        auto runs = run_all();
        for (std::size_t i = 0; i < n; ++i) {
            SCOPED_TRACE(cases[i].name);
            ASSERT_TRUE(runs[i]->wait_status({"Charging", "Ready"}))
                << ::testing::PrintToString(runs[i]->statuses());
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (cases[i].completes) continue;
        SCOPED_TRACE(cases[i].name);
        ASSERT_EQ(uploads_of(i).size(), 1u);
        EXPECT_TRUE(gzip_decompress(object_bytes(uploads_of(i)[0]["key"])) == memory());
        EXPECT_EQ(sim_->inspect(who[i].id)["memory"]["bytes"], 0);
    }
}

// A status without `used`: nothing is dumped or cleared, and the row says that the data is
// kept instead of resting in "Charging".
TEST_F(Kelvo3SimTest, AStatusWithoutUsedKeepsTheDataAndTheRowSaysSo) {
    start(4096 + 5, {{"omit_status", {"used"}}});
    auto run = machine();
    ASSERT_TRUE(run->wait_status({resting_status(DataFate::kept, "Charging")}))
        << ::testing::PrintToString(run->statuses());
    run->stop();
    const auto statuses = run->statuses();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "Charging"), 0);
    const Json sensor = sim_->inspect("kelvo3");
    const auto heard = heard_lines(sensor);
    EXPECT_EQ(std::count(heard.begin(), heard.end(), "dumpstart"), 0);
    EXPECT_EQ(std::count(heard.begin(), heard.end(), "clear"), 0);
    EXPECT_EQ(sensor["memory"]["bytes"], 4096 + 5);
}

TEST_F(Kelvo3SimTest, AnUnplugMidDumpKeepsTheDataAndTheNextPlugInUploadsEverything) {
    start(8 * 4096);
    const std::string original = memory();
    {
        auto run = machine();
        ASSERT_TRUE(run->wait_status({"Syncing"}, 60));
        sim_->control_post("/sensors/kelvo3/faults",
                           {{"kind", "drop_link"}, {"after_bytes", 3 * 4096 + 10}});
        ASSERT_TRUE(run_ends_when_the_port_goes(*run));
    }
    Json sensor = sim_->inspect("kelvo3");
    auto heard = heard_lines(sensor);
    EXPECT_EQ(std::count(heard.begin(), heard.end(), "clear"), 0);
    EXPECT_EQ(sensor["memory"]["bytes"], original.size());
    EXPECT_TRUE(uploads().empty());

    sim_->control_post("/sensors/kelvo3/plug");
    run_to_watching();
    sensor = sim_->inspect("kelvo3");
    ASSERT_EQ(uploads().size(), 1u);
    EXPECT_TRUE(gzip_decompress(object_bytes(uploads()[0]["key"])) == original);
    EXPECT_EQ(sensor["memory"]["bytes"], 0);
}

// Unplugged after its object reached S3 but before "clear": the data stays, and the next
// plug-in clears it without a second copy (after the completion call, if it was never made).
TEST_F(Kelvo3SimTest, AnUnplugAfterTheObjectReachedS3LeavesExactlyOneCopy) {
    struct Case {
        const char* where;
        const char* status;  // the row status at which the sensor is pulled out
        const char* fault_path;
        Json fault;
    };
    const std::vector<Case> cases{
        {"the completion answered after the unplug",
         "Finalizing",
         "/server/faults",
         {{"path", "/kelvo3/uploadcomplete"}, {"delay", 2.0}, {"count", 1}}},
        {"the object stored after the unplug, no completion call",
         "Uploading",
         "/s3/faults",
         {{"operation", "*"}, {"delay", 2.0}, {"count", 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        start(3 * 4096);
        const std::string original = memory();
        sim_->control_post(c.fault_path, c.fault);
        {
            auto run = machine();
            ASSERT_TRUE(run->wait_call([&](const Json& call) {
                return call.value("fn", "") == "set_status" && call["args"][0] == c.status;
            }));
            sim_->control_post("/sensors/kelvo3/unplug");
            ASSERT_TRUE(run_ends_when_the_port_goes(*run));
        }
        Json sensor = sim_->inspect("kelvo3");
        auto heard = heard_lines(sensor);
        EXPECT_EQ(std::count(heard.begin(), heard.end(), "clear"), 0);
        EXPECT_EQ(sensor["memory"]["bytes"], original.size());

        sim_->control_post("/sensors/kelvo3/plug");
        run_to_watching();
        sensor = sim_->inspect("kelvo3");
        EXPECT_EQ(sensor["memory"]["bytes"], 0);
        ASSERT_EQ(uploads().size(), 1u);
        EXPECT_TRUE(gzip_decompress(object_bytes(uploads()[0]["key"])) == original);
        // The object the clear stands on was acknowledged (a slow answer may be asked again).
        int completions = 0;
        for (const Json& entry : sim_->journal("server"))
            completions += entry["path"] == "/kelvo3/uploadcomplete" && entry["status"] == 200;
        EXPECT_GE(completions, 1);
    }
}

// Object names carry the time to the second: another machine syncing one owner's sensors in
// the same second, or the hour repeated when summer time ends, names its upload alike. An
// object already under the name is never replaced (its sensor may be erased already): the
// upload goes out under the next name.
TEST_F(Kelvo3SimTest, AnObjectAlreadyUnderTheNameIsNeverReplaced) {
    constexpr std::int64_t kSecond = 1'800'000'000;  // the clock of the names, held still
    const std::string owner = "43";
    const Json zone = "Europe/London";
    auto name_at = [&](std::int64_t second) {
        return kelvo3::t3_object_name(owner, static_cast<double>(second), zone);
    };
    struct Case {
        const char* what;
        std::string taken;     // the key that holds the other object
        bool earlier_sending;  // an earlier run sent this download under `taken` unanswered
    };
    const std::vector<Case> cases{
        {"another upload took the name first", name_at(kSecond), false},
        {"an earlier run's unanswered send, its key now holding another object",
         name_at(kSecond - 3600), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start(3 * 4096);
        auto now = std::make_shared<std::atomic<double>>(static_cast<double>(kSecond) + 0.5);
        issued_s3names().set_clock(
            {[now] { return now->load(); }, [now](double s) { *now = *now + s; }});
        const std::string other = "the other machine's acknowledged upload";
        ASSERT_EQ(sim_->request("control", "PUT", "/s3/object?bucket=kelvo-uploads&key=" + c.taken,
                                other, "application/octet-stream")
                      .status,
                  200);
        if (c.earlier_sending)
            UploadLedger().record("kelvo3:3000417", UploadLedger::digest(memory()), c.taken,
                                  UploadStage::sending);

        run_to_watching();
        reset_issued_s3names();

        EXPECT_EQ(object_bytes(c.taken), other);
        EXPECT_EQ(sim_->inspect("kelvo3")["memory"]["bytes"], 0);
        const Json all = uploads();
        ASSERT_EQ(all.size(), 2u) << all.dump();
        const std::string mine = all[0]["key"] == c.taken ? all[1]["key"] : all[0]["key"];
        EXPECT_NE(mine, c.taken);
        EXPECT_TRUE(gzip_decompress(object_bytes(mine)) == memory());
        // The conditional write was refused at the taken key, and the completion names the
        // object that holds this download.
        bool refused = false;
        for (const Json& entry : sim_->journal("s3"))
            refused |= entry.value("key", "") == c.taken && entry["status"] == 412;
        EXPECT_TRUE(refused);
        const Json completions = journal_entries("/kelvo3/uploadcomplete");
        ASSERT_FALSE(completions.empty());
        EXPECT_NE(completions.back().dump().find(mine), std::string::npos);
    }
}

TEST_F(Kelvo3SimTest, ARefusedCompletionOrS3OutageNeverClears) {
    start(3 * 4096);
    sim_->control_post("/server/faults", {{"path", "/kelvo3/uploadcomplete"}, {"status", 500}});
    auto run = machine();
    ASSERT_TRUE(run->wait_call([](const Json& call) {
        return call.value("fn", "") == "set_status" && call["args"][0] == "Finalizing";
    }));
    // The completion keeps failing: the state runs again and again, never reaching clear.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    run->stop();
    const Json sensor = sim_->inspect("kelvo3");
    const auto heard = heard_lines(sensor);
    EXPECT_EQ(std::count(heard.begin(), heard.end(), "clear"), 0);
    EXPECT_EQ(sensor["memory"]["bytes"], 3 * 4096);
}

TEST_F(Kelvo3SimTest, ADifferentFirmwareIsSentBlockByBlockAndTheRestartedSensorIsNotUpdatedAgain) {
    start(0, Json::object(), {{"fwid", 310}});
    {
        auto run = machine();
        ASSERT_TRUE(run->wait_end(120)) << "a completed update ends the state machine";
    }
    Json sensor = sim_->inspect("kelvo3");
    const auto commands = road_commands(heard_lines(sensor));
    EXPECT_THAT(commands, ElementsAre("clear", "otastart", "[ota block 0]", "[ota block 1]",
                                      "[ota block 2]", "[ota block 3]", "otadone"));
    // The sensor restarts under a new port with the new firmware.
    for (int i = 0; i < 200 && sim_->port_of("kelvo3").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sensor = sim_->inspect("kelvo3");
    EXPECT_EQ(sensor["fwid"], 310);
    EXPECT_EQ(sensor["ota_result"], "installed 310");
    sim_->control_delete("/journal");
    run_to_watching();
    const auto again = road_commands(heard_lines(sim_->inspect("kelvo3")));
    EXPECT_EQ(std::count(again.begin(), again.end(), "otastart"), 1) << "no second update";
    EXPECT_TRUE(journal_entries("/api/firmware/s3download").empty());
}

// The server answers the firmware download with 200 and no body: nothing of a transfer goes
// to the sensor, not even "otastart"; it keeps its firmware and the row says why.
TEST_F(Kelvo3SimTest, AnEmptyFirmwareImageIsRefusedBeforeTheTransferStarts) {
    Json sensors = Json::array({kelvo3_sensor({}, 0, Json::object(), {{"fwid", 310}})});
    Json world = kelvo3_world_of(sensors);
    world["server"]["partitions"] = {{{"fwid", 310}, {"size", 0}}};
    start_world(world, 0.2);
    auto run = machine();
    ASSERT_TRUE(run->wait_status({"Charging", "Ready"}))
        << ::testing::PrintToString(run->statuses());
    EXPECT_THAT(run->statuses(), ::testing::Contains("Firmware refused: empty image"));
    run->stop();
    const Json sensor = sim_->inspect("kelvo3");
    const auto commands = road_commands(heard_lines(sensor));
    EXPECT_THAT(commands, ::testing::Not(::testing::Contains("otastart")));
    EXPECT_THAT(commands, ::testing::Not(::testing::Contains("otadone")));
    EXPECT_THAT(commands, ::testing::Contains("mgastart")) << "the services go on";
    EXPECT_EQ(sensor["fwid"], 300);
    EXPECT_EQ(journal_entries("/api/firmware/s3download").size(), 1u) << "fetched once";
}

TEST_F(Kelvo3SimTest,
       AnEmptyLineBeforeTheStartOfAFirmwareOrAssistanceTransferIsNotItsAcknowledgement) {
    {
        SCOPED_TRACE("firmware");
        start(0, Json::object(), {{"fwid", 310}});
        sim_->control_post("/sensors/kelvo3/faults",
                           {{"kind", "empty_ack"}, {"before", "otastart"}});
        auto run = machine();
        ASSERT_TRUE(run->wait_end(120));
        for (int i = 0; i < 200 && sim_->port_of("kelvo3").empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const Json sensor = sim_->inspect("kelvo3");
        EXPECT_TRUE(sensor["aimed_faults"].empty());
        EXPECT_EQ(sensor["ota_result"], "installed 310");
    }
    {
        SCOPED_TRACE("assistance data");
        start(0);
        sim_->control_post("/sensors/kelvo3/faults",
                           {{"kind", "empty_ack"}, {"before", "mgastart"}});
        run_to_watching();
        const Json sensor = sim_->inspect("kelvo3");
        EXPECT_TRUE(sensor["aimed_faults"].empty());
        const auto commands = road_commands(heard_lines(sensor));
        EXPECT_EQ(std::count(commands.begin(), commands.end(), "mgadone"), 1);
    }
}

TEST_F(Kelvo3SimTest, AnAcknowledgementMismatchAbandonsTheUpdateWithoutOtadone) {
    start(0, Json::object(), {{"fwid", 310}});
    sim_->control_post("/sensors/kelvo3/faults", {{"kind", "wrong_crc"}, {"count", 1}});
    auto run = machine();
    ASSERT_TRUE(run->wait_status({"Charging", "Ready"}))
        << ::testing::PrintToString(run->statuses());
    run->stop();
    const Json sensor = sim_->inspect("kelvo3");
    const auto commands = road_commands(heard_lines(sensor));
    EXPECT_THAT(commands, ::testing::Contains("[ota block 0]"));
    EXPECT_THAT(commands, ::testing::Not(::testing::Contains("[ota block 1]")));
    EXPECT_THAT(commands, ::testing::Not(::testing::Contains("otadone")));
    EXPECT_THAT(commands, ::testing::Contains("mgastart")) << "the services go on";
    EXPECT_EQ(sensor["fwid"], 300);
}

bool is_call(const Json& call, const char* fn, const Json& args) {
    return call.value("fn", "") == fn && call["args"] == args;
}

TEST_F(Kelvo3SimTest, HeartRatePairingFromTheRowAndASecondPressUnpairs) {
    // The strap answers after 1.5 s of real time; a pairing that hears nothing ends after 2 s.
    start(0, {{"hr_strap", nullptr}}, Json::object(), 1.0);
    auto run = machine();
    ASSERT_TRUE(run->wait_status({"Charging", "Ready"}));
    EXPECT_TRUE(run->wait_call([](const Json& c) {
        return is_call(c, "set_hr_status", {true, false});
    }));

    // No strap nearby: a second press while the pairing runs cancels it and unpairs.
    run->clear_calls();
    qnet().put("dev_" + run->port(), make_call("hr_toggled"));
    ASSERT_TRUE(run->wait_status({"Pairing with heart rate"}));
    qnet().put("dev_" + run->port(), make_call("hr_toggled"));
    ASSERT_TRUE(run->wait_status({"Canceling pair..."}))
        << ::testing::PrintToString(run->statuses());
    ASSERT_TRUE(run->wait_status({"Charging", "Ready"}));
    // The strap control is usable again, showing no strap.
    ASSERT_TRUE(run->wait_call([](const Json& c) {
        return is_call(c, "set_hr_status", {true, false});
    }));
    {
        const Json sensor = sim_->inspect("kelvo3");
        EXPECT_FALSE(sensor["pairing"].get<bool>()) << "the sensor is not left pairing";
        EXPECT_EQ(sensor["etc.hr"], Json::object());
        const auto heard = heard_lines(sensor);
        // The cancel may come before "pair" has gone out (then it never does) or after it.
        const auto last_pair = std::find(heard.rbegin(), heard.rend(), "pair");
        EXPECT_NE(std::find(heard.rbegin(), last_pair, "unpair"), last_pair)
            << "unpair after the last pair: " << ::testing::PrintToString(heard);
    }

    sim_->control_post("/sensors/kelvo3/status",
                       {{"hr_strap", {{"id", "c4:7c:8d:11:22:33"}, {"name", "HRM-Pro"}}}});
    run->clear_calls();
    ASSERT_TRUE(run->wait_status({"Charging", "Ready"}));
    qnet().put("dev_" + run->port(), make_call("hr_toggled"));
    ASSERT_TRUE(run->wait_call([](const Json& c) {
        return is_call(c, "set_hr_status", {true, true});
    })) << ::testing::PrintToString(run->statuses());
    EXPECT_THAT(run->statuses(), ::testing::Contains("Pairing with heart rate"));
    EXPECT_TRUE(sim_->inspect("kelvo3")["etc.hr"].contains("id"));

    run->clear_calls();
    ASSERT_TRUE(run->wait_status({"Charging", "Ready"}));
    qnet().put("dev_" + run->port(), make_call("hr_toggled"));
    ASSERT_TRUE(run->wait_call([](const Json& c) {
        return is_call(c, "set_hr_status", {true, false});
    }));
    qnet().put("dev_" + run->port(), make_call("do_flashid", {5}));
    for (int i = 0; i < 100 && !sim_->inspect("kelvo3")["flashing"].get<bool>(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    run->stop();
    const Json sensor = sim_->inspect("kelvo3");
    EXPECT_EQ(sensor["etc.hr"], Json::object());
    const auto heard = heard_lines(sensor);
    EXPECT_THAT(heard, ::testing::Contains("pair"));
    EXPECT_THAT(heard, ::testing::Contains("unpair"));
    EXPECT_THAT(heard, ::testing::Contains("flash5"));
}

TEST_F(Kelvo3SimTest, AnOwnerWithoutHeartRateUnpairsTheStrapAndHidesTheControl) {
    start(0, {{"etc.hr", {{"id", "c4"}}}}, {{"xapps", {"imu", "gps"}}});
    auto run = machine();
    ASSERT_TRUE(run->wait_status({"Charging", "Ready"}));
    EXPECT_TRUE(run->wait_call([](const Json& c) {
        return is_call(c, "set_hr_status", {nullptr, false});
    }));
    run->stop();
    const Json sensor = sim_->inspect("kelvo3");
    EXPECT_EQ(sensor["etc.hr"], Json::object());
    EXPECT_THAT(heard_lines(sensor), ::testing::Contains("unpair"));
}

TEST_F(Kelvo3SimTest, AHeartRatePressBeforeTheWatchingLoopDoesNotCutTheRunShort) {
    start(4 * 4096);
    auto run = machine();
    ASSERT_TRUE(run->wait_status({"Getting status"}, 60));
    qnet().put("dev_" + run->port(), make_call("hr_toggled"));
    ASSERT_TRUE(run->wait_status({"Charging", "Ready"}));
    run->stop();
    EXPECT_EQ(uploads().size(), 1u);
    EXPECT_EQ(sim_->inspect("kelvo3")["memory"]["bytes"], 0);
}

}  // namespace
}  // namespace kelvo

namespace kelvo {
namespace {

// An assistance transfer that fails is abandoned without "mgadone" and the run goes on with
// the time and the settings: a mismatching acknowledgement, or none within its time limit.
TEST_F(Kelvo3SimTest, AFailedAssistanceTransferIsAbandonedAndTheServicesGoOn) {
    const struct Case {
        const char* name;
        Json fault;
        bool silent = false;
    } cases[] = {
        {"acknowledgement mismatch at chunk 1",
         {{"kind", "wrong_crc"}, {"at", "mga"}, {"index", 1}}},
        {"no acknowledgement after chunk 0",
         {{"kind", "silence"}, {"at", "mga"}, {"index", 0}},
         true},
    };
    Json sensors = Json::array();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string mac = "24:6f:28:a1:b2:2" + std::to_string(i);
        sensors.push_back(kelvo3_sensor({"s" + std::to_string(i), mac, 43}, 0));
    }
    // Enough assistance data for several chunks.
    Json world = kelvo3_world_of(sensors);
    world["server"]["objects"][0]["mga"]["messages"] = 400;
    start_world(world, 0.2);
    // One after the other: the silent sensor's run is known to have given up the transfer when
    // the server is asked for the time, and no other run may ask meanwhile.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string id = "s" + std::to_string(i);
        sim_->control_delete("/journal");
        sim_->control_post("/sensors/" + id + "/faults", cases[i].fault);
        auto run =
            std::make_unique<SimMachineRun>(kelvo3::FsmKelvo3SensorWorker, sim_->port_of(id));
        if (cases[i].silent) {
            bool asked = false;
            for (int t = 0; t < 1200 && !asked; ++t) {
                asked = sim_->inspect(id)["aimed_faults"].empty() &&
                        !journal_entries("/time/stamp").empty();
                if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            ASSERT_TRUE(asked);
            sim_->control_post("/sensors/" + id + "/faults", {{"kind", "silence"}, {"on", false}});
        }
        ASSERT_TRUE(run->wait_status({"Charging", "Ready"}))
            << ::testing::PrintToString(run->statuses());
        run->stop();
        const Json sensor = sim_->inspect(id);
        EXPECT_TRUE(sensor["aimed_faults"].empty()) << "the fault fired";
        const auto commands = road_commands(heard_lines(sensor));
        EXPECT_THAT(commands, ::testing::Contains("mgastart"));
        EXPECT_THAT(commands, ::testing::Not(::testing::Contains("mgadone")));
        EXPECT_THAT(commands, ::testing::Contains("tz-18000")) << "the time follows";
        EXPECT_THAT(commands, ::testing::Contains("xappsimu hr gps")) << "the settings follow";
    }
}

// Assistance data that is not a zlib stream is fetched once and the run goes on without it,
// to the watching loop, rather than fetching it again every second for ever.
TEST_F(Kelvo3SimTest, DamagedAssistanceDataIsFetchedOnceAndTheRunGoesOnWithoutIt) {
    Json world = kelvo3_world_of(Json::array({kelvo3_sensor({}, 0)}));
    world["server"]["objects"] = {{{"key", "mga_ano.ubx.z"}, {"text", "not a zlib stream"}}};
    start_world(world, 0.2);
    run_to_watching();
    int fetches = 0;
    for (const auto& entry : sim_->journal("s3"))
        fetches += entry["method"] == "GET" && entry.value("key", "") == "mga_ano.ubx.z";
    EXPECT_EQ(fetches, 1);
    const auto commands = road_commands(heard_lines(sim_->inspect("kelvo3")));
    EXPECT_THAT(commands, ::testing::Not(::testing::Contains("mgastart")));
    EXPECT_THAT(commands, ::testing::Contains("tz-18000")) << "the time follows";
}

// Refused credentials show "Bad User/Password" and are asked for again, more slowly than an
// unreachable server; nothing is uploaded or cleared until they are issued.
TEST_F(Kelvo3SimTest, RefusedCredentialsNeitherUploadNorClearUntilTheyAreIssued) {
    start(2 * 4096 + 9);
    constexpr double kScale = 0.2;
    auto refusals = [&](int status) {
        int n = 0;
        for (const auto& entry : journal_entries("/s3/uploadcredentials"))
            n += entry["status"] == status;
        return n;
    };
    auto wait_refusals = [&](int status, int count) {
        for (int t = 0; t < 1200 && refusals(status) < count; ++t)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return refusals(status) >= count;
    };
    sim_->control_post("/server/faults", {{"path", "/s3/uploadcredentials"}, {"status", 401}});
    auto run = machine();
    ASSERT_TRUE(wait_refusals(401, 2));
    EXPECT_THAT(run->statuses(), ::testing::Contains("Bad User/Password"));
    // The later fault's status wins, with no moment between the two without a refusal.
    run->clear_calls();
    sim_->control_post("/server/faults", {{"path", "/s3/uploadcredentials"}, {"status", 403}});
    ASSERT_TRUE(wait_refusals(403, 2));
    EXPECT_THAT(run->statuses(), ::testing::Contains("Bad User/Password"));
    {
        const Json sensor = sim_->inspect("kelvo3");
        const auto heard = heard_lines(sensor);
        EXPECT_EQ(std::count(heard.begin(), heard.end(), "clear"), 0);
        EXPECT_EQ(sensor["memory"]["bytes"], 2 * 4096 + 9);
        EXPECT_TRUE(uploads().empty());
    }
    // The retries wait the longer pause (scaled), never the ordinary second.
    std::vector<double> times;
    for (const auto& entry : journal_entries("/s3/uploadcredentials"))
        times.push_back(entry["time"].get<double>());
    for (std::size_t i = 1; i < times.size(); ++i)
        EXPECT_GE(times[i] - times[i - 1], kelvo3::kRefusedCredentialsPause * kScale);

    sim_->control_delete("/server/faults");
    ASSERT_TRUE(run->wait_status({"Charging", "Ready"}))
        << ::testing::PrintToString(run->statuses());
    run->stop();
    ASSERT_EQ(uploads().size(), 1u);
    EXPECT_TRUE(gzip_decompress(object_bytes(uploads()[0]["key"])) == memory());
    EXPECT_EQ(sim_->inspect("kelvo3")["memory"]["bytes"], 0);
}

// An unassigned sensor: a developer build (skip flag) serves it without dump, upload or clear;
// an ordinary build asks for an owner and syncs once the server names one.
TEST_F(Kelvo3SimTest, AnUnassignedSensorIsNeverClearedAndSyncsOnceItHasAnOwner) {
    start(4096 + 3, Json::object(), {{"userid", nullptr}});
    BuildConfig skipping = buildconfig();
    skipping.skip_sensor_unassigned = true;
    set_buildconfig(skipping);
    {
        // Its data stays on it, and the row says so.
        auto run = machine();
        ASSERT_TRUE(run->wait_status({resting_status(DataFate::kept, "Charging")}))
            << ::testing::PrintToString(run->statuses());
        run->stop();
        const Json sensor = sim_->inspect("kelvo3");
        const auto commands = road_commands(heard_lines(sensor));
        EXPECT_THAT(commands, ::testing::Not(::testing::Contains("dumpstart")));
        EXPECT_THAT(commands, ::testing::Not(::testing::Contains("clear")));
        EXPECT_THAT(commands, ::testing::Contains("serial3000418")) << "the services run";
        EXPECT_EQ(sensor["memory"]["bytes"], 4096 + 3);
        EXPECT_TRUE(uploads().empty());
        EXPECT_TRUE(journal_entries("/api/chunkgroups").empty());
    }

    reset_buildconfig();
    sim_->control_delete("/journal");
    auto run = machine();
    ASSERT_TRUE(run->wait_status({"Please assign sensor"}, 60));
    EXPECT_THAT(road_commands(heard_lines(sim_->inspect("kelvo3"))),
                ::testing::Not(::testing::Contains("dumpstart")));
    const Json mac32_value = sim_->inspect("kelvo3")["mac32"];
    const std::string mac32 =
        mac32_value.is_string() ? mac32_value.get<std::string>() : mac32_value.dump();
    sim_->control_post("/server/devices3/" + mac32, {{"userid", 43}});
    ASSERT_TRUE(run->wait_status({"Charging", "Ready"}))
        << ::testing::PrintToString(run->statuses());
    run->stop();
    ASSERT_EQ(uploads().size(), 1u);
    EXPECT_TRUE(gzip_decompress(object_bytes(uploads()[0]["key"])) == memory());
    EXPECT_EQ(sim_->inspect("kelvo3")["memory"]["bytes"], 0);
}

// Without the network nothing can be uploaded, so nothing is dumped or cleared; the sensor
// still gets the local time and the settings it can have without a server record.
TEST_F(Kelvo3SimTest, WithTheNetworkDisabledNothingIsClearedAndNoServerIsAsked) {
    start(4096 + 3);
    BuildConfig offline = buildconfig();
    offline.disablenetwork = true;
    set_buildconfig(offline);
    auto run = machine();
    ASSERT_TRUE(run->wait_status({resting_status(DataFate::kept_offline, "Charging")}))
        << ::testing::PrintToString(run->statuses());
    run->stop();
    const Json sensor = sim_->inspect("kelvo3");
    const auto commands = road_commands(heard_lines(sensor));
    EXPECT_THAT(commands, ElementsAre(::testing::StartsWith("stamp"), "tz0", "xappsimu hr gps"));
    EXPECT_EQ(sensor["memory"]["bytes"], 4096 + 3);
    EXPECT_TRUE(testing::SetToServerTime(sensor["clock_offset"].get<double>(), 0.0))
        << "the local clock";
    EXPECT_TRUE(sim_->journal("server").empty());
    EXPECT_TRUE(sim_->journal("s3").empty());
}

}  // namespace
}  // namespace kelvo
