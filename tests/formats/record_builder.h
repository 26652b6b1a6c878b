#pragma once
// Builds second-generation record frames for tests and benchmarks: fields big-endian, the
// length and the check byte computed.
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvo::testing {

class RecordBuilder {
  public:
    RecordBuilder& u8(std::uint32_t v) {
        body_ += static_cast<char>(v & 0xFF);
        return *this;
    }
    RecordBuilder& u16(std::uint32_t v) { return u8(v >> 8).u8(v); }
    RecordBuilder& u32(std::uint32_t v) { return u16(v >> 16).u16(v); }
    RecordBuilder& s16(std::int32_t v) { return u16(static_cast<std::uint32_t>(v)); }
    RecordBuilder& s32(std::int32_t v) { return u32(static_cast<std::uint32_t>(v)); }
    RecordBuilder& bytes(std::string_view b) {
        body_ += b;
        return *this;
    }
    // year (within the century), month, day, hour, minute, second, fraction byte
    RecordBuilder& date(int y, int mo, int d, int h, int mi, int s, int ms) {
        return u8(y).u8(mo).u8(d).u8(h).u8(mi).u8(s).u8(ms);
    }

    const std::string& body() const { return body_; }

    // "i", "b", id, length, body, check byte
    std::string frame(int cmdid) const {
        std::string f = "ib";
        f += static_cast<char>(cmdid);
        f += static_cast<char>((body_.size() >> 8) & 0xFF);
        f += static_cast<char>(body_.size() & 0xFF);
        f += body_;
        unsigned char lrc = 0;
        for (const char c : f) lrc ^= static_cast<unsigned char>(c);
        f += static_cast<char>(lrc);
        return f;
    }

  private:
    std::string body_;
};

inline std::string make_frame(int cmdid, std::string_view body) {
    return RecordBuilder().bytes(body).frame(cmdid);
}

}  // namespace kelvo::testing
