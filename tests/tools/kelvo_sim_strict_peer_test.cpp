// kelvo-sim as a strict peer: deliberately wrong clients are refused or recorded, and faults
// fire exactly where a test aims them. Each test drives the protocol directly over the
// sensors' pseudo-terminals and the control API.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "kelvo_sim_fixture.h"
#include "pty_talker.h"

using kelvo::Json;
using kelvo::testing::KelvoSim;
using kelvo::testing::PtyTalker;

namespace {

// Our own CRC-16/XMODEM, independent of the simulator's.
unsigned crc16(const std::string& data) {
    unsigned crc = 0;
    for (unsigned char b : data) {
        crc ^= static_cast<unsigned>(b) << 8;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) & 0xffff : (crc << 1) & 0xffff;
    }
    return crc;
}

std::string be_bytes(unsigned long v, size_t width) {
    std::string out;
    for (size_t i = width; i-- > 0;) out += static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
}

unsigned long be(const std::string& s, size_t offset, size_t width) {
    unsigned long v = 0;
    for (size_t i = 0; i < width && offset + i < s.size(); ++i)
        v = (v << 8) | static_cast<unsigned char>(s[offset + i]);
    return v;
}

void sleep_for(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

bool wait_until(const std::function<bool()>& condition, double seconds = 10.0) {
    auto start = std::chrono::steady_clock::now();
    while (!condition()) {
        if (std::chrono::steady_clock::now() - start > std::chrono::duration<double>(seconds))
            return false;
        sleep_for(0.02);
    }
    return true;
}

// A small world of our own: one sensor of each FTDI generation and a third-generation sensor
// whose server knows a three-block partition image.
Json strict_world(const Json& k2_extra = Json::object(), const Json& k3_extra = Json::object(),
                  const Json& usb = Json()) {
    Json k2{{"id", "kelvo2"},
            {"generation", 2},
            {"ftdi", "zqk2A7K3Q"},
            {"serial", "2200417"},
            {"settings", {{"gpsrate", 10}}},
            {"memory",
             {{"generate",
               {{"sessions", Json::array({{{"start", {{"days_ago", 1}, {"at_hour", 10}}},
                                           {"seconds", 120},
                                           {"kinds", {{"16", 1}}}}})}}}}}};
    if (!k2_extra.is_null()) k2.update(k2_extra);
    Json k1{{"id", "kelvo1"},
            {"generation", 1},
            {"ftdi", "zqk1F4R7T"},
            {"serial", "1100231"},
            {"settings", {{"gpsrate", 10}}}};
    Json k3{{"id", "kelvo3"},
            {"generation", 3},
            {"mac", "24:6f:28:a1:b2:c3"},
            {"fwid", 300},
            {"memory", {{"generate", {{"bytes", 10000}}}}}};
    if (!k3_extra.is_null()) k3.update(k3_extra);
    Json world{
        {"server", {{"partitions", Json::array({{{"fwid", 311}, {"size", 12288}, {"seed", 11}}})}}},
        {"sensors", Json::array({k2, k1, k3})}};
    if (!usb.is_null()) world["usb"] = usb;
    return world;
}

KelvoSim::Options with_world(const Json& world) {
    KelvoSim::Options o;
    o.world = world;
    return o;
}

// The events the sensor recorded whose "event" is `what`.
Json events_of(const KelvoSim& sim, const std::string& id, const std::string& what) {
    Json out = Json::array();
    const Json inspected = sim.inspect(id);
    for (const auto& e : inspected["events"])
        if (e["event"] == what) out.push_back(e);
    return out;
}

// A third-generation block exchange: what the sensor answers (4 bytes or an error line).
std::string ota_block(PtyTalker& port, int index, int size_field, const std::string& data) {
    port.purge();
    port.write("ota\n");
    port.write(be_bytes(static_cast<unsigned>(index), 2) +
               be_bytes(static_cast<unsigned>(size_field), 2) + data);
    std::string reply = port.read_exact(4, 1.5);
    if (reply.rfind("ERR", 0) == 0) reply += port.read_until("\r\n", 0.5);
    return reply;
}

std::string partition(const KelvoSim& sim) {
    auto r = sim.request("server", "GET", "/api/firmware/s3download?firmware=311&type=partition");
    EXPECT_EQ(r.status, 200);
    return r.body;
}

}  // namespace

// OTA: the block header's size field must be 5120, blocks come in order from 0, each once.
TEST(KelvoSimStrictPeer, OtaBlocksWithAWrongHeaderOrOrderAreRefusedAndSpoilTheTransfer) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> blocks;  // (index, size field) as the client sends them
        const char* reason;                       // the refusal, or "" for a correct client
    };
    const std::vector<Case> cases = {
        {"correct", {{0, 5120}, {1, 5120}, {2, 5120}}, ""},
        {"size field of the data",
         {{0, 4096}, {1, 4096}, {2, 4096}},
         "ota block size field is not 5120"},
        {"starts at 1", {{1, 5120}, {2, 5120}, {3, 5120}}, "ota block out of order"},
        {"a block twice", {{0, 5120}, {0, 5120}, {1, 5120}, {2, 5120}}, "ota block out of order"},
        {"a block skipped", {{0, 5120}, {2, 5120}}, "ota block out of order"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KelvoSim sim(with_world(strict_world()));
        std::string image = partition(sim);
        ASSERT_EQ(image.size(), 12288u);
        PtyTalker port(sim.port_of("kelvo3"), 921600);
        ASSERT_NE(port.exchange("otastart\n", "ackotastart").find("ackotastart"),
                  std::string::npos);
        bool refused = false;
        for (const auto& [index, size] : c.blocks) {
            std::string data = image.substr(static_cast<size_t>(std::min(index, 2)) * 4096, 4096);
            std::string reply = ota_block(port, index, size, data);
            if (reply.rfind("ERR", 0) == 0) {
                refused = true;
                EXPECT_NE(reply.find(c.reason), std::string::npos) << reply;
            } else {
                ASSERT_EQ(reply.size(), 4u);
                EXPECT_EQ(be(reply, 0, 4), crc16(data));
            }
        }
        port.write("otadone\n");
        wait_until([&] { return sim.inspect("kelvo3")["ota_result"] != ""; });
        Json k3 = sim.inspect("kelvo3");
        Json refusals = events_of(sim, "kelvo3", "refused");
        if (std::string(c.reason).empty()) {
            EXPECT_FALSE(refused);
            EXPECT_EQ(k3["ota_result"], "installed 311");
            EXPECT_EQ(k3["fwid"], 311);
            EXPECT_TRUE(refusals.empty()) << refusals.dump();
        } else {
            EXPECT_TRUE(refused);
            EXPECT_EQ(k3["ota_result"], "rejected: protocol error");
            EXPECT_EQ(k3["fwid"], 300);
            ASSERT_FALSE(refusals.empty());
            EXPECT_EQ(refusals[0]["reason"], c.reason);
            // The journal has it too, for tests that watch the whole world.
            bool journaled = false;
            const Json journal = sim.journal("sensor");
            for (const auto& e : journal) journaled |= e["body"].value("reason", "") == c.reason;
            EXPECT_TRUE(journaled);
        }
    }
}

// A port opened at another rate than the sensor's gets garbage both ways, as on hardware.
TEST(KelvoSimStrictPeer, ASecondGenerationPortAtTheWrongRateGetsGarbage) {
    KelvoSim sim(with_world(strict_world()));
    const std::string path = sim.port_of("kelvo2");
    {
        PtyTalker wrong(path, 115200);
        std::string reply = wrong.exchange("\nver\n", "-ok-", 0.5);
        EXPECT_EQ(reply.find("-ok-"), std::string::npos) << reply;
        EXPECT_EQ(reply.find("serial:"), std::string::npos);
    }
    Json heard = sim.control_get("/sensors/kelvo2/heard")["heard"];
    ASSERT_FALSE(heard.empty());
    EXPECT_NE(heard.back()["line"].get<std::string>().find("at 115200 baud"), std::string::npos);
    PtyTalker right(path, 230400);
    EXPECT_NE(right.exchange("\nver\n", "-ok-").find("serial:2200417"), std::string::npos);
}

// One path at a time: an FTDI chip open through D2XX is busy for a second open, and a chip
// whose system port is open cannot be opened through D2XX. While held through D2XX the
// system port leaves the registry and comes back on release.
TEST(KelvoSimStrictPeer, AnFtdiChipOrPortOpenOnOnePathIsBusyForTheOther) {
    KelvoSim sim(with_world(strict_world()));
    const std::string path = sim.port_of("kelvo2");
    {
        PtyTalker system_port(path);
        auto busy = sim.request("control", "POST", "/ftdi/zqk2A7K3Q/open");
        EXPECT_EQ(busy.status, 409);
        EXPECT_NE(busy.body.find("system port is open"), std::string::npos);
    }
    EXPECT_EQ(sim.request("control", "POST", "/ftdi/zqk2A7K3Q/open").status, 200);
    EXPECT_EQ(sim.request("control", "POST", "/ftdi/zqk2A7K3Q/open").status, 409);
    EXPECT_TRUE(sim.port_of("kelvo2").empty());  // gone from the registry while held
    // Still attached for D2XX; operations work on the open chip.
    EXPECT_EQ(sim.request("control", "POST", "/ftdi/zqk2A7K3Q/status").status, 200);
    sim.control_post("/ftdi/zqk2A7K3Q/baud", {{"baud", 115200}});
    {
        // Data at the chip's rate: the wrong one gives garbage, whatever the terminal says.
        PtyTalker data(path);
        EXPECT_EQ(data.exchange("\nver\n", "-ok-", 0.5).find("-ok-"), std::string::npos);
        sim.control_post("/ftdi/zqk2A7K3Q/baud", {{"baud", 230400}});
        EXPECT_NE(data.exchange("\nver\n", "-ok-").find("-ok-"), std::string::npos);
    }
    sim.control_post("/ftdi/zqk2A7K3Q/close");
    EXPECT_EQ(sim.port_of("kelvo2"), path);  // back on release
    EXPECT_EQ(
        sim.request("control", "POST", "/ftdi/zqk2A7K3Q/bitmode", R"({"mask": 48, "mode": 32})")
            .status,
        409);  // not open: a client that skipped the open is refused
    Json busy = events_of(sim, "kelvo2", "FTDI device busy: its system port is open");
    EXPECT_EQ(busy.size(), 1u);
}

TEST(KelvoSimStrictPeer, WithTheLinuxModelOffTheHeldPortStaysListed) {
    KelvoSim sim(
        with_world(strict_world(Json::object(), Json::object(), Json{{"d2xx_hides_port", false}})));
    const std::string path = sim.port_of("kelvo2");
    sim.control_post("/ftdi/zqk2A7K3Q/open");
    EXPECT_EQ(sim.port_of("kelvo2"), path);
}

// The first generation has no commit; the second keeps access points only once committed.
TEST(KelvoSimStrictPeer, StateOfTheGenerationsCommitAndAccessPoints) {
    KelvoSim sim(with_world(strict_world()));
    {
        PtyTalker k1(sim.port_of("kelvo1"), 115200);
        std::string reply = k1.exchange("\ncommitfw\n", "unknown command", 0.5);
        EXPECT_NE(reply.find("ERR unknown command"), std::string::npos) << reply;
        EXPECT_EQ(reply.find("-ok-"), std::string::npos);
    }
    PtyTalker k2(sim.port_of("kelvo2"));
    ASSERT_NE(k2.exchange("\nwifiaddap Club::pw-1\n", "-ok-").find("-ok-"), std::string::npos);
    EXPECT_EQ(sim.inspect("kelvo2")["wifiaps"].size(), 1u);
    sim.control_post("/sensors/kelvo2/reset");
    wait_until([&] { return sim.inspect("kelvo2")["wifiaps"].empty(); }, 3.0);
    EXPECT_TRUE(sim.inspect("kelvo2")["wifiaps"].empty());  // lost at power-off
    sleep_for(1.2);                                         // the restart
    k2.purge();
    ASSERT_NE(k2.exchange("\nwifiaddap Club::pw-1\n", "-ok-").find("-ok-"), std::string::npos);
    ASSERT_NE(k2.exchange("\ncommitfw\n", "-ok-").find("-ok-"), std::string::npos);
    sim.control_post("/sensors/kelvo2/reset");
    sleep_for(0.2);
    EXPECT_EQ(sim.inspect("kelvo2")["wifiaps"].size(), 1u);
}

// A client that forgets the EEPROM checksum finds the chip back under its default identity.
TEST(KelvoSimStrictPeer, AnEepromWithoutItsChecksumEnumeratesWithTheChipsDefaultIdentity) {
    KelvoSim sim(with_world(strict_world({{"factory_serial", "FT5XK2PQ"}})));
    sim.control_post("/ftdi/zqk2A7K3Q/open");
    const std::string fresh = "zqk2N3W01";
    for (size_t k = 0; k < fresh.size(); ++k)
        sim.control_post("/ftdi/zqk2A7K3Q/writeee",
                         {{"address", 98 + k}, {"value", static_cast<int>(fresh[k])}});
    sim.control_post("/ftdi/zqk2A7K3Q/cycle");
    ASSERT_TRUE(wait_until([&] { return !sim.port_of("kelvo2").empty(); }));
    Json entry;
    const Json registry = sim.ports();
    for (const auto& p : registry["ports"])
        if (p["id"] == "kelvo2") entry = p;
    EXPECT_EQ(entry["ftdi"], "FT5XK2PQ");
    EXPECT_EQ(entry["pid"], 0x6015);
    EXPECT_EQ(entry["description"], "FT230X Basic UART");
    EXPECT_FALSE(sim.inspect("kelvo2")["ftdi"]["identity_from_eeprom"].get<bool>());
}

// Device timing: a reset pulse shorter than the shortest the sensors take is ignored, a
// sensor spoken to while it starts hears nothing, unpaced command lines are recorded (and
// refused where the world says so).
TEST(KelvoSimStrictPeer, ShortResetPulsesEarlyWordsAndUnpacedLinesAreCaught) {
    KelvoSim sim(with_world(strict_world()));
    const std::string path = sim.port_of("kelvo2");
    sim.control_post("/ftdi/zqk2A7K3Q/open");
    sim.control_post("/ftdi/zqk2A7K3Q/baud", {{"baud", 230400}});
    PtyTalker port(path);
    ASSERT_NE(port.exchange("\ngpsrate5\n", "-ok-", 0.5, 0.01).find("-ok-"), std::string::npos);

    // 50 ms low: no restart, the uncommitted setting survives.
    sim.control_post("/ftdi/zqk2A7K3Q/bitmode", {{"mask", 0xB0}, {"mode", 32}});
    sleep_for(0.05);
    sim.control_post("/ftdi/zqk2A7K3Q/bitmode", {{"mask", 0xB8}, {"mode", 32}});
    EXPECT_EQ(port.read_until("==Kelvo==", 0.5).find("==Kelvo=="), std::string::npos);
    EXPECT_EQ(sim.inspect("kelvo2")["settings"]["gpsrate"], 5);
    ASSERT_EQ(events_of(sim, "kelvo2", "reset pulse too short").size(), 1u);

    // 300 ms low: a restart; spoken to at once, the sensor hears nothing.
    sim.control_post("/ftdi/zqk2A7K3Q/bitmode", {{"mask", 0xB0}, {"mode", 32}});
    sleep_for(0.3);
    sim.control_post("/ftdi/zqk2A7K3Q/bitmode", {{"mask", 0xB8}, {"mode", 32}});
    EXPECT_EQ(sim.inspect("kelvo2")["settings"]["gpsrate"], 10);
    std::string early = port.exchange("\nver\n", "-ok-", 0.3, 0.01);
    EXPECT_EQ(early.find("-ok-"), std::string::npos) << early;
    EXPECT_FALSE(events_of(sim, "kelvo2", "spoken to while starting").empty());
    EXPECT_NE(port.read_until("==Kelvo==", 2.0).find("==Kelvo=="), std::string::npos);
    EXPECT_NE(port.exchange("\nver\n", "-ok-", 0.5, 0.01).find("-ok-"), std::string::npos);

    // Unpaced: recorded, still answered (the default).
    EXPECT_NE(port.exchange("\nver\n", "-ok-").find("-ok-"), std::string::npos);
    Json unpaced = events_of(sim, "kelvo2", "unpaced command");
    ASSERT_EQ(unpaced.size(), 1u) << unpaced.dump();
    EXPECT_EQ(unpaced[0]["line"], "ver");
    EXPECT_FALSE(unpaced[0]["refused"].get<bool>());
}

TEST(KelvoSimStrictPeer, AWorldThatRefusesUnpacedLinesAnswersOnlyPacedOnes) {
    KelvoSim sim(with_world(strict_world({{"pacing", "refuse"}})));
    PtyTalker port(sim.port_of("kelvo2"));
    EXPECT_EQ(port.exchange("\nver\n", "-ok-", 0.5).find("-ok-"), std::string::npos);
    EXPECT_NE(port.exchange("\nver\n", "-ok-", 0.5, 0.01).find("serial:2200417"),
              std::string::npos);
    Json unpaced = events_of(sim, "kelvo2", "unpaced command");
    ASSERT_EQ(unpaced.size(), 1u);
    EXPECT_TRUE(unpaced[0]["refused"].get<bool>());
    // heard shows both, with how the characters came.
    Json heard = sim.control_get("/sensors/kelvo2/heard")["heard"];
    long cursor = 0;
    int refused = 0, paced = 0;
    for (const auto& h : heard) {
        if (h["line"] == "ver [refused]") ++refused;
        if (h["line"] == "ver") {
            ++paced;
            EXPECT_GE(h["span"].get<double>(), 0.02);
            EXPECT_EQ(h["chars"], 4);
        }
        cursor = h["seq"];
    }
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(paced, 1);
    bool empty_line = false;
    for (const auto& h : heard) empty_line |= h["line"] == "";
    EXPECT_TRUE(empty_line);  // the wake newlines are heard too
    EXPECT_TRUE(
        sim.control_get("/sensors/kelvo2/heard?since=" + std::to_string(cursor))["heard"].empty());
}
