#pragma once
// Firmware (OTA) and GNSS assistance data (MGA) go to the sensor in frames that it
// acknowledges with the CRC-16/XMODEM of the data (4 bytes, big-endian):
//
//   OTA frame: "ota\n", block index (2 bytes BE, from 0), 5120 (2 bytes BE), 4096 data bytes
//              (the last block padded with zero bytes)
//   MGA frame: "mga\n", chunk length (2 bytes BE), the chunk (5120 bytes, the last shorter)
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "devices/kelvo3/link_io.h"

namespace kelvo::kelvo3 {

inline constexpr std::size_t kOtaBlockSize = 4096;
inline constexpr unsigned kOtaSizeField = 5120;
inline constexpr std::size_t kMgaChunkSize = 5120;

struct TransferFrame {
    std::size_t offset = 0;  // where the frame's data starts in the whole
    std::string bytes;       // the frame as written
    std::string data;        // the data whose CRC the sensor returns
};

std::vector<TransferFrame> ota_frames(const std::string& image);
std::vector<TransferFrame> mga_frames(const std::string& data);

// Two bytes, big-endian.
std::string be16(unsigned value);

struct TransferOutcome {
    bool complete = false;
    // On a mismatch: the CRC computed and the one received; on a time-out: none received.
    std::optional<unsigned long> calc_crc;
    std::optional<unsigned long> ack_crc;
    std::size_t frames_sent = 0;
};

// Called before each frame.
using TransferProgress = std::function<asio::awaitable<void>(const TransferFrame&)>;

// Sends the frames in order, each after the previous one's acknowledgement, which must come
// within ack_timeout and equal the CRC of its data; stops at the first that does not.
asio::awaitable<TransferOutcome> send_frames(LinkIo& link, const std::vector<TransferFrame>& frames,
                                             double ack_timeout, const TransferProgress& progress);

}  // namespace kelvo::kelvo3
