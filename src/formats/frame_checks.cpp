/*
 * Turns the accepted frame forms into one byte view and checks it. The FramePayload constructors
 * decode Base64 where needed, and the decoders then test the size before they touch fixed offsets
 * or the check byte. Failures in decoding and checking come out as FrameError, so callers have one
 * type to catch.
 */
#include "formats/frame_checks.h"

#include "core/base64.h"

namespace kelvo {

// The decoded bytes live in decoded_ and bytes_ points into them, so bytes_ is set only after
// decoding has finished. This is also why the class cannot be copied: a copied view would still
// point into the other object.
FramePayload::FramePayload(Base64Frame text) {
    try {
        decoded_ = base64_decode(text.text);
    } catch (const Base64Error& e) {
        throw FrameError(std::string("bad base64 text, ") + e.what());
    }
    bytes_ = decoded_;
}

FramePayload::FramePayload(const Json& value) {
    // Tested first because get_ref to a string fails on any other JSON type with an error that is
    // not a FrameError.
    if (!value.is_string())
        throw FrameError("bad bin string, not a frame: " + std::string(value.type_name()));
    try {
        decoded_ = base64_decode(value.get_ref<const std::string&>());
    } catch (const Base64Error& e) {
        throw FrameError(std::string("bad base64 text, ") + e.what());
    }
    bytes_ = decoded_;
}

std::uint8_t getlrc(std::string_view bytes) {
    std::uint8_t lrc = 0;
    for (const char c : bytes) lrc ^= static_cast<std::uint8_t>(c);
    return lrc;
}

// Digits are collected lowest first and then reversed: 0x1f yields "f", "1" and so "0x1f". The
// loop body runs at least once, so 0 becomes "0x0".
std::string hex_text(unsigned value) {
    static const char digits[] = "0123456789abcdef";
    std::string reversed;
    do {
        reversed += digits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    return "0x" + std::string(reversed.rbegin(), reversed.rend());
}

namespace {

void require_header(std::string_view frame) {
    if (frame.size() < kFrameHeaderSize) {
        throw FrameError("bad bin string, size error: " + std::to_string(frame.size()) +
                         " bytes, a frame needs at least 5");
    }
}

}  // namespace

// Does no size test of its own, so the caller must make sure of it. The last byte present is taken
// as the stored check byte, wherever the length field would put it.
void check_sync_and_lrc(std::string_view frame) {
    if (static_cast<std::uint8_t>(frame[0]) != kSync1 ||
        static_cast<std::uint8_t>(frame[1]) != kSync2)
        throw FrameError("bad bin string, sync character error");
    const std::uint8_t stored = static_cast<std::uint8_t>(frame.back());
    const std::uint8_t computed = getlrc(frame.substr(0, frame.size() - 1));
    if (stored != computed) {
        throw FrameError("bad bin string, lrc error " + hex_text(stored) +
                         " != " + hex_text(computed));
    }
}

int cmdid_decoder(const FramePayload& payload) {
    const std::string_view frame = payload.bytes();
    require_header(frame);
    return static_cast<std::uint8_t>(frame[2]);
}

void cmdstructcheck_decoder(const FramePayload& payload) {
    const std::string_view frame = payload.bytes();
    require_header(frame);
    check_sync_and_lrc(frame);
}

// The field stays in place and is not shifted down: getfield(0x5A, 4, 1) uses mask 0x0E and
// returns 0x0A. A tobit below frombit gives 0.
std::int64_t getfield(std::int64_t byteval, int tobit, int frombit) {
    const auto bit = [](int n) -> std::int64_t {
        // Positions outside 0 to 62 contribute nothing, which keeps the shift defined and the sign
        // bit out of the mask.
        return n >= 0 && n < 63 ? std::int64_t{1} << n : 0;
    };
    if (tobit == frombit) return byteval & bit(frombit);
    std::int64_t mask = 0;
    for (int n = frombit; n < tobit; ++n) mask |= bit(n);
    return byteval & mask;
}

}  // namespace kelvo
