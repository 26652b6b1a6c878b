/*
 * Downloads the sensor's memory over an already open link and hands it on block by block.
 * read_dump_blocks clears stale input, gets the start acknowledged, then asks for one block per
 * turn until the sensor answers with length zero. A block reaches the callback only after its
 * length, CRC and the running total have passed, and a failed check ends the dump with DumpFailed.
 * read_dump is the same loop with a callback that joins the blocks into one string.
 */
#include "devices/kelvo3/dump_reader.h"

#include <algorithm>

#include "core/wait.h"
#include "devices/kelvo3/line_exchange.h"
#include "formats/checksums.h"
#include "serial/serial_errors.h"

namespace kelvo::kelvo3 {

// Each step shifts the value up eight bits and adds the next byte, so 0x10 0x00 gives 4096. The
// loop variable is unsigned because a negative char would otherwise set all the higher bits. An
// empty string gives 0.
unsigned long be_number(const std::string& bytes) {
    unsigned long value = 0;
    for (unsigned char byte : bytes) value = (value << 8) | byte;
    return value;
}

namespace {

// Only a timeout becomes DumpFailed, with the missing part named in the text; other link errors
// pass through unchanged.
asio::awaitable<std::string> read_part(LinkIo& link, std::size_t n, double timeout,
                                       const char* what) {
    try {
        co_return co_await link.readexactly(n, timeout);
    } catch (const SerialCommTimeout&) {
        throw DumpFailed(std::string("dump: no ") + what + " in time");
    }
}

}  // namespace

asio::awaitable<std::size_t> read_dump_blocks(LinkIo& link, std::size_t used,
                                              const DumpProgress& progress, const DumpBlock& take,
                                              const DumpLimits& limits) {
    co_await link.discard_input();
    try {
        // The whole rule matters here: a shorter or empty line taken for the acknowledgement would
        // leave the real one to be read as a block length.
        co_await exchange_oneline(link, "dumpstart\n", "ackdumpstart", limits.ack_timeout, false,
                                  ReplyMatch::whole);
    } catch (const SerialCommTimeout&) {
        throw DumpFailed("dump: no ackdumpstart in time");
    }
    std::size_t read = 0;
    // For 10000 used bytes with the default limits, 10000 / 4096 + 1 is 3 blocks, so the dump gets
    // 60 + 3 * 5 = 75 seconds.
    const double deadline = monotonic_seconds() + limits.deadline +
                            limits.block_timeout * static_cast<double>(used / kDumpBlockMax + 1);
    while (true) {
        if (monotonic_seconds() > deadline)
            throw DumpFailed("dump: not done after " + std::to_string(read) + " of " +
                             std::to_string(used) + " bytes in its time");
        if (progress) co_await progress(read);
        link.write("dump\n");
        co_await link.drain();
        const unsigned long length =
            be_number(co_await read_part(link, 2, limits.block_timeout, "block length"));
        if (length == 0) break;
        if (length > kDumpBlockMax)
            throw DumpFailed("dump: block length " + std::to_string(length) + " above " +
                             std::to_string(kDumpBlockMax));
        std::string block = co_await read_part(link, length, limits.block_timeout, "block");
        const unsigned long block_crc =
            be_number(co_await read_part(link, 4, limits.block_timeout, "block crc"));
        const unsigned long calc_crc = crc16(block);
        if (calc_crc != block_crc)
            throw DumpFailed("crc mismatch clac_crc:" + std::to_string(calc_crc) +
                             " block_crc:" + std::to_string(block_crc));
        read += block.size();
        // Tested before take, so a block that overruns the memory in use is not handed on.
        if (read > used)
            throw DumpFailed("dump: more than the " + std::to_string(used) + " bytes in use");
        take(block);
    }
    if (read != used)
        throw DumpFailed("dump: ended after " + std::to_string(read) + " of " +
                         std::to_string(used) + " bytes");
    co_return read;
}

asio::awaitable<std::string> read_dump(LinkIo& link, std::size_t used, const DumpProgress& progress,
                                       const DumpLimits& limits) {
    std::string dump;
    dump.reserve(std::min(used, kDumpReserveMax));
    co_await read_dump_blocks(
        link, used, progress, [&](std::string_view block) { dump += block; }, limits);
    co_return dump;
}

}  // namespace kelvo::kelvo3
