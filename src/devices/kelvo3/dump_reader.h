#pragma once
// Downloading a third-generation sensor's memory in CRC-checked blocks:
//
//   -> "dumpstart\n"            <- "ackdumpstart"
//   -> "dump\n"                 <- length (2 bytes, big-endian, 1..4096), the bytes,
//                                  CRC-16/XMODEM of the bytes (4 bytes, big-endian)
//   ... until                   <- length 0 (2 bytes): the end of the memory
//
// The memory is cleared only after a dump that is known complete, so every doubt makes the
// dump fail: a length above 4096, a block or CRC that does not arrive in time, a CRC that
// does not match, an end reached with a byte count other than the sensor's `used`, a block
// that takes the dump past `used`, or a dump that outlasts its deadline.
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

#include <asio/awaitable.hpp>

#include "devices/kelvo3/link_io.h"

namespace kelvo::kelvo3 {

inline constexpr std::size_t kDumpBlockMax = 4096;

struct DumpLimits {
    double ack_timeout = 3.0;    // "ackdumpstart"
    double block_timeout = 5.0;  // each of length, block bytes and CRC
    // The whole dump: this long, and block_timeout more for each block of the memory, so that
    // a sensor that trickles blocks cannot hold the link for ever.
    double deadline = 60.0;
};

// Memory set aside before the first block, whatever the status claims; the dump grows past it
// only as real blocks arrive.
inline constexpr std::size_t kDumpReserveMax = 16u << 20;

// The dump could not be read completely; the partial bytes are worthless.
struct DumpFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Called before each block with the bytes read so far.
using DumpProgress = std::function<asio::awaitable<void>(std::size_t bytes_read)>;

// Takes each block of the dump once its CRC is checked, in order.
using DumpBlock = std::function<void(std::string_view block)>;

// Reads the whole memory of `used` bytes, handing each block to take as it arrives (the dump
// need never be held whole); returns the byte count. A failure makes the blocks taken so far
// worthless. Stale input is dropped before "dumpstart", so that nothing the sensor said
// earlier is taken for the acknowledgement or a block length.
asio::awaitable<std::size_t> read_dump_blocks(LinkIo& link, std::size_t used,
                                              const DumpProgress& progress, const DumpBlock& take,
                                              const DumpLimits& limits = {});

// The same, the blocks joined.
asio::awaitable<std::string> read_dump(LinkIo& link, std::size_t used, const DumpProgress& progress,
                                       const DumpLimits& limits = {});

// The big-endian number in bytes.
unsigned long be_number(const std::string& bytes);

}  // namespace kelvo::kelvo3
