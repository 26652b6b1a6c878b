/*
 * Cuts an image or assistance data into framed blocks and sends them one at a time over the link.
 * The two builders keep each block's data beside its framed bytes, because the sensor's answer
 * covers the data alone. The sender waits for that answer before the next block and reports how
 * far it got; starting again is left to the caller.
 */
#include "devices/kelvo3/block_transfer.h"

#include "devices/kelvo3/dump_reader.h"
#include "formats/checksums.h"
#include "serial/serial_errors.h"

namespace kelvo::kelvo3 {

// 5120 is 0x1400 and becomes the bytes 0x14 0x00. Bits above the lowest sixteen are dropped.
std::string be16(unsigned value) {
    return {static_cast<char>((value >> 8) & 0xFF), static_cast<char>(value & 0xFF)};
}

std::vector<TransferFrame> ota_frames(const std::string& image) {
    std::vector<TransferFrame> frames;
    for (std::size_t offset = 0, index = 0; offset < image.size();
         offset += kOtaBlockSize, ++index) {
        std::string data = image.substr(offset, kOtaBlockSize);
        // An image of 5000 bytes gives two frames, the second with 904 bytes and 3192 zeros. The
        // CRC covers the zeros too.
        data.resize(kOtaBlockSize, '\0');
        frames.push_back({offset,
                          "ota\n" + be16(static_cast<unsigned>(index)) + be16(kOtaSizeField) + data,
                          data});
    }
    return frames;
}

std::vector<TransferFrame> mga_frames(const std::string& data) {
    std::vector<TransferFrame> frames;
    for (std::size_t offset = 0; offset < data.size(); offset += kMgaChunkSize) {
        std::string chunk = data.substr(offset, kMgaChunkSize);
        frames.push_back(
            {offset, "mga\n" + be16(static_cast<unsigned>(chunk.size())) + chunk, chunk});
    }
    return frames;
}

asio::awaitable<TransferOutcome> send_frames(LinkIo& link, const std::vector<TransferFrame>& frames,
                                             double ack_timeout, const TransferProgress& progress) {
    TransferOutcome outcome;
    for (const TransferFrame& frame : frames) {
        if (progress) co_await progress(frame);
        link.write(frame.bytes);
        co_await link.drain();
        outcome.calc_crc = crc16(frame.data);
        std::string ack;
        try {
            ack = co_await link.readexactly(4, ack_timeout);
        } catch (const SerialCommTimeout&) {
            outcome.ack_crc.reset();
            co_return outcome;
        }
        outcome.ack_crc = be_number(ack);
        if (*outcome.ack_crc != *outcome.calc_crc) co_return outcome;
        ++outcome.frames_sent;
    }
    outcome.complete = true;
    // Cleared so that CRC values in an outcome always belong to a failed frame.
    outcome.calc_crc.reset();
    outcome.ack_crc.reset();
    co_return outcome;
}

}  // namespace kelvo::kelvo3
