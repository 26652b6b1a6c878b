#pragma once
// The binary record frame of the second generation and its checks:
//
//   offset 0      1      2      3..4         5 .. 4+length   5+length
//          "i"    "b"    cmdid  length (BE)  payload          lrc = XOR of every byte before it
//
// A frame is 6 + length bytes. Frames arrive as raw bytes from the sensor, or as the Base64
// text that the record buffer keeps.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/json.h"

namespace kelvo {

// A frame that cannot be read: wrong size, bad sync characters, bad check byte, or Base64
// that does not decode.
struct FrameError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Marks text as the Base64 form of a frame.
struct Base64Frame {
    std::string_view text;
};

// A frame as the checks and decoders take it: raw bytes, or Base64 text (a Base64Frame or a
// JSON text, which is how the record buffer holds frames). Refers to the caller's bytes; use
// it within the call it is made for.
class FramePayload {
  public:
    FramePayload(std::string_view bytes) : bytes_(bytes) {}
    FramePayload(const std::string& bytes) : bytes_(bytes) {}
    FramePayload(Base64Frame text);
    FramePayload(const Json& value);
    FramePayload(const FramePayload&) = delete;
    FramePayload& operator=(const FramePayload&) = delete;

    std::string_view bytes() const { return bytes_; }

  private:
    std::string decoded_;
    std::string_view bytes_;
};

inline constexpr std::uint8_t kSync1 = 0x69;  // "i"
inline constexpr std::uint8_t kSync2 = 0x62;  // "b"
inline constexpr std::size_t kFrameHeaderSize = 5;

// XOR of all bytes (0 for none).
std::uint8_t getlrc(std::string_view bytes);

// The record id (byte 2). FrameError for fewer than 5 bytes.
int cmdid_decoder(const FramePayload& payload);

// Sync characters and check byte of a frame of at least 5 bytes; does not compare the length
// field with the size. Raises FrameError with the message that names the fault.
void cmdstructcheck_decoder(const FramePayload& payload);

// Sync and check byte of bytes already known to be at least 5 long.
void check_sync_and_lrc(std::string_view frame);

// byteval with every bit cleared except a field, left in place: the single bit frombit when
// tobit == frombit, otherwise bits frombit up to tobit - 1.
std::int64_t getfield(std::int64_t byteval, int tobit, int frombit);

// "0x1f": lower-case hexadecimal with prefix, no leading zeros.
std::string hex_text(unsigned value);

}  // namespace kelvo
