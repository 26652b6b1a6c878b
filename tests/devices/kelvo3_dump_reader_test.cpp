/*
 * Runs read_dump against a scripted sensor that serves its memory in blocks of up to 4096 bytes.
 * Each exchange starts with "dumpstart"; every further "dump" request brings a length, the data
 * and a CRC, until a zero length ends it. DumpSensor keeps the read position between requests and
 * can spoil one chosen block, so the tests can tell a complete dump from each way of failing,
 * which must surface as DumpFailed.
 */
#include "devices/kelvo3/dump_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devices/kelvo3/block_transfer.h"
#include "devices/scripted_link.h"
#include "formats/checksums.h"

namespace kelvo::kelvo3 {
namespace {

using testing::run_task;
using testing::ScriptedLink;

std::string be32(unsigned long v) {
    // High half first. A 16-bit CRC fits the low half, so its first two bytes on the wire are
    // zero.
    return be16((v >> 16) & 0xFFFF) + be16(v & 0xFFFF);
}

// The sensor's side of the dump, with one aimed fault at block `at`.
struct DumpSensor {
    enum class Fault { none, wrong_crc, silence, length_5000, short_block, early_end, no_ack };
    std::string memory;
    Fault fault = Fault::none;
    std::size_t at = 0;
    std::size_t pos = 0;
    std::size_t block = 0;

    std::string operator()(const std::string& written) {
        if (written == "dumpstart\n") {
            // A new start rewinds to the first byte and restarts the block count that `at` refers
            // to.
            pos = block = 0;
            return fault == Fault::no_ack ? "" : "ackdumpstart\r\n";
        }
        if (written != "dump\n") return "ERR unknown command\r\n";
        const std::size_t n = std::min<std::size_t>(4096, memory.size() - pos);
        // Counts every "dump" request from 0, the one answered by the end marker included.
        const bool here = block++ == at;
        if (here && fault == Fault::silence) return "";
        if (here && fault == Fault::length_5000) return be16(5000);
        // The end marker is a bare zero length, with neither data nor CRC after it.
        if (n == 0 || (here && fault == Fault::early_end)) return be16(0);
        std::string data = memory.substr(pos, n);
        pos += n;
        unsigned long crc = crc16(data);
        if (here && fault == Fault::wrong_crc) crc ^= 0xFFFF;
        // The length still promises n bytes, but half of them arrive and no CRC follows.
        if (here && fault == Fault::short_block) return be16(n) + data.substr(0, n / 2);
        return be16(n) + data + be32(crc);
    }
};

std::string memory_of(std::size_t bytes) {
    std::string memory(bytes, '\0');
    // i * 7 alone repeats every 256 bytes, which would make all 4096-byte blocks alike and hide a
    // repeated or swapped one. The i / 251 term sets them apart: block 0 starts with 0, block 1
    // with 16.
    for (std::size_t i = 0; i < bytes; ++i) memory[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return memory;
}

TEST(Kelvo3DumpReader, ReadsTheWholeMemoryAndReportsProgressBeforeEachBlock) {
    ScriptedLink link;
    DumpSensor sensor{memory_of(3 * 4096 + 100)};
    link.respond = std::ref(sensor);
    link.incoming = "ERR stale\r\n";  // said before anyone asked: dropped first
    std::vector<std::size_t> progress;
    const std::string dump = run_task(
        read_dump(link, sensor.memory.size(), [&](std::size_t read) -> asio::awaitable<void> {
            progress.push_back(read);
            co_return;
        }));
    EXPECT_EQ(dump, sensor.memory);
    EXPECT_EQ(link.discards, 1);
    // The last value, 12388, is reported before the request that brings the end marker, hence five
    // reports for four blocks.
    EXPECT_EQ(progress, (std::vector<std::size_t>{0, 4096, 8192, 12288, 12388}));
    EXPECT_EQ(link.written.front(), "dumpstart\n");
    EXPECT_EQ(link.written.size(), 1u + 5u) << "four blocks and the end";
}

TEST(Kelvo3DumpReader, OnlyTheEndMarkerAfterEveryByteInUseEndsTheDump) {
    const struct Case {
        DumpSensor::Fault fault;
        std::size_t at;
        const char* why;
    } cases[] = {
        {DumpSensor::Fault::wrong_crc, 1, "crc mismatch"},
        {DumpSensor::Fault::silence, 2, "no block length"},
        {DumpSensor::Fault::length_5000, 1, "above 4096"},
        {DumpSensor::Fault::short_block, 0, "no block"},
        {DumpSensor::Fault::early_end, 2, "ended after 8192 of"},
        {DumpSensor::Fault::no_ack, 0, "no ackdumpstart"},
    };
    for (const auto& c : cases) {
        ScriptedLink link;
        DumpSensor sensor{memory_of(4 * 4096), c.fault, c.at};
        link.respond = std::ref(sensor);
        try {
            run_task(read_dump(link, sensor.memory.size(), {}));
            // Reached only when read_dump returns normally; a dump accepted despite the fault
            // fails the test.
            ADD_FAILURE() << c.why << ": the dump passed";
        } catch (const DumpFailed& failed) {
            EXPECT_NE(std::string(failed.what()).find(c.why), std::string::npos) << failed.what();
        }
    }
}

TEST(Kelvo3DumpReader, AStaleLineIsNeverTakenForTheAcknowledgementOrALength) {
    // Without dropping stale input, the "ER" of an old error line would be read as a block
    // length (0x4552 > 4096) or an empty line as the acknowledgement.
    ScriptedLink link;
    DumpSensor sensor{memory_of(5000)};
    link.respond = [&](const std::string& written) {
        // These lines come with the answer to "dumpstart", so dropping input beforehand can't
        // remove them: the reader has to pass over them until the acknowledgement itself.
        return written == "dumpstart\n" ? "\r\nER\r\nackdumpstart\r\n" : sensor(written);
    };
    EXPECT_EQ(run_task(read_dump(link, 5000, {})), sensor.memory);
}

TEST(Kelvo3DumpReader, AMemoryOfMoreBytesThanReportedInUseFails) {
    ScriptedLink link;
    // The first block already covers the 4096 bytes reported, and the sensor then sends data where
    // the end marker is due.
    DumpSensor sensor{memory_of(9000)};
    link.respond = std::ref(sensor);
    EXPECT_THROW(run_task(read_dump(link, 4096, {})), DumpFailed);
}

// A status that claims a memory no sensor has, and a sensor that sends sound blocks for ever:
// nothing is set aside for the claim, and the dump ends at its deadline.
TEST(Kelvo3DumpReader, EndlessBlocksUnderAnImplausibleUsedEndAtTheDeadline) {
    ScriptedLink link;
    const std::string block = memory_of(4096);
    const std::string framed = be16(4096) + block + be32(crc16(block));
    link.respond = [&](const std::string& written) {
        return written == "dumpstart\n" ? std::string("ackdumpstart\r\n") : framed;
    };
    const DumpLimits limits{.ack_timeout = 3.0, .block_timeout = 0.0, .deadline = 0.02};
    try {
        // 2^44 bytes would take 2^32 blocks, so the claimed size is out of reach. Each block has a
        // valid length and CRC, which leaves the overall deadline as the thing that stops the
        // loop.
        run_task(read_dump(link, std::size_t{1} << 44, {}, limits));
        ADD_FAILURE() << "the dump ended";
    } catch (const DumpFailed& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("in its time"));
    }
}

}  // namespace
}  // namespace kelvo::kelvo3
