// kelvo-sim as a strict peer: deliberately wrong clients are refused or recorded, and faults
// fire exactly where a test aims them. Each test drives the protocol directly over the
// sensors' pseudo-terminals and the control API.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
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

// Third generation: faults aimed at dump block k, with dump blocks of a size the world chose.
TEST(KelvoSimAimedFaults, DumpBlocksOfTheWorldsSizeWithFaultsAtChosenBlocks) {
    KelvoSim sim(with_world(strict_world(Json::object(), Json{{"dump_block", 1000}})));
    sim.control_post("/sensors/kelvo3/faults",
                     {{"kind", "bad_length"}, {"at", "dump"}, {"index", 0}, {"length", 5000}});
    sim.control_post("/sensors/kelvo3/faults",
                     {{"kind", "wrong_crc"}, {"at", "dump"}, {"index", 2}});
    sim.control_post("/sensors/kelvo3/faults", {{"kind", "silence"}, {"at", "dump"}, {"index", 3}});
    EXPECT_EQ(sim.inspect("kelvo3")["aimed_faults"].size(), 3u);
    PtyTalker port(sim.port_of("kelvo3"), 921600);
    ASSERT_NE(port.exchange("dumpstart\n", "ackdumpstart").find("ackdumpstart"), std::string::npos);
    for (int k = 0; k < 5; ++k) {
        SCOPED_TRACE(k);
        port.purge();
        port.write("dump\n");
        std::string head = port.read_exact(2, 0.5);
        if (k == 4) {  // silent after block 3
            EXPECT_EQ(head, "");
            break;
        }
        ASSERT_EQ(head.size(), 2u);
        EXPECT_EQ(be(head, 0, 2), k == 0 ? 5000u : 1000u);
        std::string block = port.read_exact(1000 + 4, 0.5);
        ASSERT_EQ(block.size(), 1004u);
        bool crc_ok = be(block, 1000, 4) == crc16(block.substr(0, 1000));
        EXPECT_EQ(crc_ok, k != 2);
    }
    EXPECT_TRUE(sim.inspect("kelvo3")["aimed_faults"].empty());
    EXPECT_EQ(events_of(sim, "kelvo3", "fault").size(), 3u);
}

// Unplugging aimed after a command: the command has done its work, then the port goes.
TEST(KelvoSimAimedFaults, UnplugAfterAChosenCommandAndComeBack) {
    KelvoSim sim(with_world(strict_world()));
    sim.control_post("/sensors/kelvo3/faults",
                     {{"kind", "unplug"}, {"after", "clear"}, {"replug_after", 0.3}});
    sim.control_post("/sensors/kelvo2/faults", {{"kind", "unplug"}, {"after", "go"}});
    {
        PtyTalker k3(sim.port_of("kelvo3"), 921600);
        EXPECT_NE(k3.exchange("ver\n", "\n").find("fwid:300"), std::string::npos);  // not yet
        EXPECT_NE(k3.exchange("clear\n", "ackclear").find("ackclear"), std::string::npos);
        EXPECT_TRUE(wait_until([&] { return k3.hung_up(); }, 3.0));
    }
    EXPECT_EQ(sim.inspect("kelvo3")["memory"]["bytes"], 0);
    EXPECT_TRUE(wait_until([&] { return !sim.port_of("kelvo3").empty(); }, 5.0));
    {
        PtyTalker k2(sim.port_of("kelvo2"));
        EXPECT_NE(k2.exchange("\ngo\n", "-ok-", 1.0, 0.01).find("<go"), std::string::npos);
        EXPECT_TRUE(wait_until([&] { return k2.hung_up(); }, 3.0));
    }
    EXPECT_TRUE(sim.port_of("kelvo2").empty());  // no replug asked for
    EXPECT_EQ(sim.inspect("kelvo2")["memory"]["records"], 0);
}

// OTA and MGA: a wrong acknowledgement at block k, and the link lost at block k.
TEST(KelvoSimAimedFaults, OtaAndMgaBlocksWithAimedFaults) {
    KelvoSim sim(with_world(strict_world()));
    std::string image = partition(sim);
    sim.control_post("/sensors/kelvo3/faults",
                     {{"kind", "wrong_crc"}, {"at", "ota"}, {"index", 1}});
    sim.control_post("/sensors/kelvo3/faults",
                     {{"kind", "wrong_crc"}, {"at", "mga"}, {"index", 0}});
    sim.control_post("/sensors/kelvo3/faults", {{"kind", "unplug"}, {"at", "ota"}, {"index", 2}});
    PtyTalker port(sim.port_of("kelvo3"), 921600);
    ASSERT_NE(port.exchange("mgastart\n", "ackmgastart").find("ackmgastart"), std::string::npos);
    for (int k = 0; k < 2; ++k) {
        std::string chunk(100, static_cast<char>('a' + k));
        port.purge();
        port.write("mga\n");
        port.write(be_bytes(chunk.size(), 2) + chunk);
        std::string ack = port.read_exact(4, 1.0);
        ASSERT_EQ(ack.size(), 4u);
        EXPECT_EQ(be(ack, 0, 4) == crc16(chunk), k != 0) << k;
    }
    ASSERT_NE(port.exchange("otastart\n", "ackotastart").find("ackotastart"), std::string::npos);
    for (int k = 0; k < 2; ++k) {
        std::string data = image.substr(static_cast<size_t>(k) * 4096, 4096);
        std::string ack = ota_block(port, k, 5120, data);
        ASSERT_EQ(ack.size(), 4u);
        EXPECT_EQ(be(ack, 0, 4) == crc16(data), k != 1) << k;
    }
    EXPECT_EQ(ota_block(port, 2, 5120, image.substr(8192, 4096)), "");  // the link went
    EXPECT_TRUE(wait_until([&] { return port.hung_up(); }, 3.0));
}

// Second generation: a stray line and an empty acknowledgement before replies, a wrong check
// byte in chunk k, letters changed into other letters.
TEST(KelvoSimAimedFaults, StrayLinesWrongChecksInAChunkAndChangedLetters) {
    KelvoSim sim(with_world(strict_world()));
    sim.control_post("/sensors/kelvo2/faults",
                     {{"kind", "stray_line"}, {"before", "ver"}, {"text", "GPS fix lost"}});
    sim.control_post("/sensors/kelvo2/faults", {{"kind", "empty_ack"}, {"before", "s"}});
    sim.control_post("/sensors/kelvo2/faults",
                     {{"kind", "wrong_crc"}, {"at", "chunk"}, {"index", 1}});
    PtyTalker port(sim.port_of("kelvo2"));
    std::string ver = port.exchange("\nver\n", "-ok-", 1.0, 0.01);
    EXPECT_EQ(ver.find("GPS fix lost\r\n<ver"), 0u) << ver;
    std::string status = port.exchange("s\n", "-ok-", 1.0, 0.01);
    EXPECT_EQ(status.find("\r\n<s\r\n"), 0u) << status;
    port.exchange("\nreadreset\n", "-ok-", 1.0, 0.01);
    for (int k = 0; k < 3; ++k) {
        std::string reply = port.exchange("\ndb5\n", "-ok-", 1.0, 0.01);
        size_t start = reply.find("ib");
        ASSERT_NE(start, std::string::npos);
        // The first record of the chunk: "ib", id, length, payload, check byte.
        size_t length = be(reply, start + 3, 2);
        unsigned x = 0;
        for (size_t i = start; i < start + 6 + length; ++i)
            x ^= static_cast<unsigned char>(reply[i]);
        EXPECT_EQ(x == 0, k != 1) << k;
    }
    sim.control_post("/sensors/kelvo2/faults",
                     {{"kind", "corrupt"}, {"replies", 1}, {"every", 1}, {"letters", true}});
    std::string bent = port.exchange("\nver\n", "\n", 0.5, 0.01);
    EXPECT_EQ(bent.substr(1, 3), "ire");  // "ver" thirteen letters on, still letters
}

// The bootloader: a wrong page report at page k, and the link lost in the bootloader.
TEST(KelvoSimAimedFaults, PagesAndTheBootloader) {
    KelvoSim sim(with_world(strict_world()));
    sim.control_post("/sensors/kelvo2/faults",
                     {{"kind", "wrong_crc"}, {"at", "page"}, {"index", 1}});
    PtyTalker port(sim.port_of("kelvo2"));
    ASSERT_NE(port.exchange("\nbb\n", "@", 1.0, 0.01).find("<bb"), std::string::npos);
    for (int k = 0; k < 2; ++k) {
        std::string page(1026, '\0');
        page[0] = static_cast<char>(8 + k);
        for (int i = 1; i <= 1024; ++i) page[static_cast<size_t>(i)] = static_cast<char>(i * 7 + k);
        unsigned sum = static_cast<unsigned char>(page[0]);
        for (int i = 1; i <= 1024; ++i)
            sum += static_cast<unsigned char>(page[static_cast<size_t>(i)]);
        page[1025] = static_cast<char>(sum & 0xff);
        ASSERT_NE(port.exchange("*\n", "+").find("+"), std::string::npos);
        std::string report = port.exchange(page, "-ok-");
        EXPECT_EQ(report.find("1026 " + std::to_string(sum & 0xff)) != std::string::npos, k != 1)
            << report;
    }
    // Half a page, then nothing: abandoned after a second, and recorded.
    ASSERT_NE(port.exchange("*\n", "+").find("+"), std::string::npos);
    port.write(std::string(500, '\x11'));
    ASSERT_TRUE(
        wait_until([&] { return !events_of(sim, "kelvo2", "incomplete block").empty(); }, 3.0));
    EXPECT_EQ(events_of(sim, "kelvo2", "incomplete block")[0]["bytes"], 500);

    // Aimed at the bootloader: its next command answers, then the link goes.
    sim.control_post("/sensors/kelvo2/faults", {{"kind", "unplug"}, {"after", "bootloader"}});
    EXPECT_NE(port.exchange("ver\n", "-ok-").find("@ver"), std::string::npos);
    EXPECT_TRUE(wait_until([&] { return port.hung_up(); }, 3.0));
}

// Pairing that fails within the client's wait, and EEPROM writes that fail; the FTDI journal.
TEST(KelvoSimAimedFaults, PairingStopsWhenTheWorldSaysAndEepromWritesFail) {
    KelvoSim sim(with_world(strict_world(
        Json::object(),
        Json{{"hr_strap", {{"id", "c4:7c"}, {"name", "HRM"}}}, {"pair_stop_after", 0.4}})));
    PtyTalker k3(sim.port_of("kelvo3"), 921600);
    std::string pairing = k3.exchange("pair\n", "BLE", 2.0);
    EXPECT_NE(pairing.find("ack"), std::string::npos);
    pairing += k3.read_until("\r\n", 1.0);
    EXPECT_NE(pairing.find("BLE | stop"), std::string::npos) << pairing;

    sim.control_post("/ftdi/zqk2A7K3Q/open");
    sim.control_post("/sensors/kelvo2/faults",
                     {{"kind", "eeprom_write"}, {"address", 98}, {"count", 2}});
    for (int attempt = 0; attempt < 3; ++attempt)
        sim.control_post("/ftdi/zqk2A7K3Q/writeee", {{"address", 98}, {"value", 'Q'}});
    // Two writes failed, the third took; a verifying client reads back each time.
    EXPECT_EQ(sim.control_post("/ftdi/zqk2A7K3Q/readee", {{"address", 98}})["value"], 'Q');
    sim.control_post("/ftdi/zqk2A7K3Q/bitmode", {{"mask", 0xB0}, {"mode", 32}});
    sleep_for(0.3);
    sim.control_post("/ftdi/zqk2A7K3Q/bitmode", {{"mask", 0xB8}, {"mode", 32}});
    Json journal = sim.journal("ftdi");
    std::vector<Json> pulses;
    for (const auto& e : journal)
        if (e["path"] == "/ftdi/zqk2A7K3Q/bitmode") pulses.push_back(e);
    ASSERT_EQ(pulses.size(), 2u);
    EXPECT_EQ(pulses[0]["body"]["mask"], 0xB0);
    EXPECT_TRUE(pulses[0]["reset_asserted"].get<bool>());
    EXPECT_FALSE(pulses[1]["reset_asserted"].get<bool>());
    EXPECT_GE(pulses[1]["time"].get<double>() - pulses[0]["time"].get<double>(), 0.3);
    int writes = 0;
    for (const auto& e : journal) writes += e["path"] == "/ftdi/zqk2A7K3Q/writeee";
    EXPECT_EQ(writes, 3);
    EXPECT_EQ(events_of(sim, "kelvo2", "fault").size(), 2u);
}

// Port names after a re-enumeration, as the world chooses.
TEST(KelvoSimStrictPeer, PortNamesAfterReenumerationAreTheSameOrNewAsTheWorldChooses) {
    for (const std::string names : {"same name", "new name"}) {
        SCOPED_TRACE(names);
        KelvoSim sim(
            with_world(strict_world(Json::object(), Json::object(), Json{{"port_names", names}})));
        const std::string before = sim.port_of("kelvo3");
        ASSERT_NE(before.find("ttyKELVO"), std::string::npos);
        {
            PtyTalker port(before, 921600);  // the name leads to the sensor
            EXPECT_NE(port.exchange("ver\n", "\n").find("fwid:300"), std::string::npos);
        }
        sim.control_post("/sensors/kelvo3/unplug", {{"replug_after", 0.2}});
        ASSERT_TRUE(wait_until([&] { return !sim.port_of("kelvo3").empty(); }));
        const std::string after = sim.port_of("kelvo3");
        EXPECT_EQ(after == before, names == "same name") << before << " " << after;
        if (names == "new name") {
            EXPECT_FALSE(std::filesystem::exists(before));
        }
        PtyTalker port(after, 921600);
        EXPECT_NE(port.exchange("ver\n", "\n").find("fwid:300"), std::string::npos);
    }
}
