/*
 * Checks the binary record decoders against frames built field by field, so a shifted or misread
 * field shows up as a wrong value. Helpers append the shared date, navigation and bin blocks to a
 * RecordBuilder, and matching JSON text states what those bytes must decode to. The layout table
 * pairs the two per record id; a loop then frames each body, decodes it from bytes and from
 * Base64, and compares whole maps. The remaining tests pin the order of the failure checks, the
 * fix names and the rounding of bin sums. A fixed clock supplies the year that some records lack.
 */
#include "formats/record_decoders.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/base64.h"
#include "core/time_format.h"
#include "formats/record_builder.h"

namespace kelvo {
namespace {

using testing::RecordBuilder;

// Records 69, 71 and 73 carry tenths of a second since New Year but no year, so their stamps
// depend on the current time. With this clock 864000 tenths is one day into 2024, 1704067200 +
// 86400 = 1704153600, whatever day the tests run.
const DecodeClock kDuring2024 = DecodeClock::fixed(1717200000.0);  // 2024-06-01 00:00 UTC

// The date and time block of 5 March 2018, 14:02:07.05 UTC.
RecordBuilder& date_2018(RecordBuilder& b) {
    // The last byte, 5, means five hundredths of a second, hence the .05 at the end of the
    // expected stamp.
    return b.date(18, 3, 5, 14, 2, 7, 5);
}

// Record 16's navigation block: fix 3, flags 0xC3, 9 satellites, lon 151.3, lat -33.7,
// hacc 2.5, speed -1.5, heading 180, sacc 700, pdop 1.23, odo 4321.
RecordBuilder& navigation(RecordBuilder& b) {
    // The calls follow the byte order of the layout, longitude before latitude. They add 31 bytes,
    // which with the 7 date bytes make a 38-byte body and a 44-byte frame.
    return b.u8(3)
        .u8(0xC3)
        .u8(9)
        .s32(1513000000)
        .s32(-337000000)
        .u32(2500)
        .s32(-1500)
        .s32(18000000)
        .u32(700)
        .u16(123)
        .u16(4321);
}
// The last three keys are single bits of the flags byte, left in place and not shifted down: 0xC3
// & 0x01 = 1, & 0x02 = 2 and & 0x40 = 64. The top bit is set as well but shows up in none of them,
// so carrsoln is 64 and not 192.
constexpr const char* kNavigationKeys =
    R"("fixtype": "3dfix", "flags": 195, "numsv": 9, "lon": 151.3, "lat": -33.7, "hacc": 2.5, "speed": -1.5,
       "headmot": 180.0, "sacc": 700, "pdop": 1.23, "odo": 4321, "fixok": 1, "diffsoln": 2, "carrsoln": 64)";
// The stamp is not in the frame; it is worked out from the seven date fields. It holds for offset
// 0, which the layout loop passes.
constexpr const char* kDateKeys =
    R"("year": 18, "month": 3, "day": 5, "hour": 14, "min": 2, "sec": 7, "ms": 5, "stamp": 1520258527.05)";

// Bins "2" to "8" of 1, 2, ... 7 (raw 1000 to 7000).
RecordBuilder& seven_bins(RecordBuilder& b) {
    // Bin k gets the value k - 1, so no two bins are equal and a swap or a shift by one bin
    // changes the result.
    for (std::uint32_t n = 1; n <= 7; ++n) b.u32(1000 * n);
    return b;
}
// Each "gteN" is the sum of bins N to 8: gte3 = 2+3+4+5+6+7 = 27, gte8 = 7. Bin "2" counts in
// gpsload but in no gte sum. The load weighs each bin by the fourth power of its number and
// divides by 1000.
constexpr const char* kSevenBinKeys =
    R"("2": 1.0, "3": 2.0, "4": 3.0, "5": 4.0, "6": 5.0, "7": 6.0, "8": 7.0,
       "gte3": 27.0, "gte4": 25.0, "gte5": 22.0, "gte6": 18.0, "gte7": 13.0, "gte8": 7.0, "gpsload": 53.0)";
// 1*16 + 2*81 + 3*256 + 4*625 + 5*1296 + 6*2401 + 7*4096 = 53004 -> 53.004 -> 53.0

struct LayoutCase {
    // Serves three times: as the id byte of the frame, as the expected "cmdid" and as the key for
    // get_decoder.
    int id;
    RecordDecoder decoder;
    // The block helpers return a reference to the local builder, while the lambdas return by
    // value, so the bytes are copied out before that local goes away.
    std::function<RecordBuilder()> body;
    std::string keys;  // expected keys besides the frame fields
};

// Every layout, decoded field by field: catches any offset, width, sign or scale slip.
TEST(RecordDecodersTest, EveryLayoutDecodesEveryField) {
    const std::string date_nav = std::string(kDateKeys) + ", " + kNavigationKeys;
    // The raw values map to the expected ones by fixed scales: lon and lat divide by 1e7, headmot
    // by 1e5, pdop and rtcstamp by 100, and speed, hacc, accmag, impmax and the bins by 1000. The
    // fields numsv, odo, sacc and impcnt pass unchanged. A new layout needs a row here, with its
    // id taken out of the list in IdsWithoutDecoder.
    const std::vector<LayoutCase> cases = {
        {16, pvt0_decoder,
         [] {
             RecordBuilder b;
             return navigation(date_2018(b));
         },
         date_nav},
        {17, pvt1_decoder,
         [] {
             RecordBuilder b;
             return navigation(date_2018(b)).u16(1250);
         },
         date_nav + R"(, "accmag": 1.25)"},
        {18, pvt2_decoder,
         [] {
             RecordBuilder b;
             // Each axis is reported twice, as the raw count and divided by 1000. The value -32768
             // is the lowest a signed 16-bit field can hold; read as unsigned it would come out as
             // 32768.
             return navigation(date_2018(b)).s16(-250).s16(1000).s16(-32768);
         },
         date_nav + R"(, "accmag_lr_mg": -250, "accmag_fb_mg": 1000, "accmag_ud_mg": -32768,
                         "imu_acc_lr": -0.25, "imu_acc_fb": 1.0, "imu_acc_ud": -32.768)"},
        {19, pvt3_decoder,
         [] {
             RecordBuilder b;
             // Unlike record 16, this layout has a validity byte between fix type and flags, no
             // sacc, and a clock count at the end. The extremes test signedness: -1 must read as
             // -1e-07, while 65535 and 4294967295 must stay positive (4294967295 / 100 =
             // 42949672.95). Flags 0x02 sets diffsoln alone.
             return date_2018(b)
                 .u8(7)
                 .u8(1)
                 .u8(0x02)
                 .u8(12)
                 .s32(-1)
                 .s32(1)
                 .u32(0)
                 .s32(0)
                 .s32(-100000)
                 .u16(99)
                 .u16(65535)
                 .u32(4294967295u);
         },
         std::string(kDateKeys) +
             R"(, "fixtype": "unknown", "timeisvalid": 1, "flags": 2, "numsv": 12, "lon": -1e-07, "lat": 1e-07,
                  "hacc": 0.0, "speed": 0.0, "headmot": -1.0, "pdop": 0.99, "odo": 65535, "rtcstamp": 42949672.95,
                  "fixok": 0, "diffsoln": 2, "carrsoln": 0)"},
        {20, pvt4_decoder,
         [] {
             RecordBuilder b;
             // Record 19's fields with three acceleration values put in before the clock count.
             // Flags 0x41 gives fixok 1 and carrsoln 64 with diffsoln 0, the reverse of record
             // 19's pattern.
             return date_2018(b)
                 .u8(5)
                 .u8(0)
                 .u8(0x41)
                 .u8(4)
                 .s32(0)
                 .s32(0)
                 .u32(1)
                 .s32(1)
                 .s32(1)
                 .u16(1)
                 .u16(1)
                 .s16(1)
                 .s16(-1)
                 .s16(0)
                 .u32(12345);
         },
         std::string(kDateKeys) +
             R"(, "fixtype": "timefix", "timeisvalid": 0, "flags": 65, "numsv": 4, "lon": 0.0, "lat": 0.0, "hacc": 0.001,
                  "speed": 0.001, "headmot": 1e-05, "pdop": 0.01, "odo": 1, "accmag_lr_mg": 1, "accmag_fb_mg": -1,
                  "accmag_ud_mg": 0, "imu_acc_lr": 0.001, "imu_acc_fb": -0.001, "imu_acc_ud": 0.0,
                  "rtcstamp": 123.45, "fixok": 1, "diffsoln": 0, "carrsoln": 64)"},
        {32, imu0_decoder,
         [] { return RecordBuilder().u8(1).s16(-1000).s16(2).s16(3000).u32(100); },
         R"("timeisvalid": 1, "accmag_lr_mg": -1000, "accmag_fb_mg": 2, "accmag_ud_mg": 3000, "imu_acc_lr": -1.0,
            "imu_acc_fb": 0.002, "imu_acc_ud": 3.0, "rtcstamp": 1.0)"},
        {64, pvtgpsext0_decoder,
         [] {
             RecordBuilder b;
             // Bins "0" and "1" come before the seven shared bins and "9" after them, yet the sums
             // stay those of the seven. If bin 9 counted, gte8 would be 7.9 and gpsload 58.9
             // (53.004 + 0.9 * 6561 / 1000).
             navigation(date_2018(b)).u32(500).u32(600);
             seven_bins(b);
             return b.u32(900);
         },
         date_nav + R"(, "0": 0.5, "1": 0.6, "9": 0.9, )" + kSevenBinKeys},
        {65, pvtmin0sz0imu0_decoder,
         [] {
             RecordBuilder b;
             date_2018(b).u8(6).s32(-1).s32(2).s32(3000).u16(7);
             return seven_bins(b).u16(980).u16(3).u16(4500);
         },
         std::string(kDateKeys) +
             R"(, "numsv": 6, "lon": -1e-07, "lat": 2e-07, "speed": 3.0, "odo": 7,
             "accmag": 0.98, "impcnt": 3, "impmax": 4.5, )" +
             kSevenBinKeys},
        {66, pvtmin0sz0_decoder,
         [] {
             RecordBuilder b;
             date_2018(b).u8(6).s32(-1).s32(2).s32(3000).u16(7);
             return seven_bins(b);
         },
         std::string(kDateKeys) +
             R"(, "numsv": 6, "lon": -1e-07, "lat": 2e-07, "speed": 3.0, "odo": 7, )" +
             kSevenBinKeys},
        {67, pvt0gpsext1_decoder,
         [] {
             RecordBuilder b;
             return seven_bins(navigation(date_2018(b)));
         },
         date_nav + ", " + kSevenBinKeys},
        {68, pvtmin1sz0dist1imu0_decoder,
         [] {
             RecordBuilder b;
             // Here hacc and pdop follow speed, and odo comes after the bins, where record 65 has
             // odo in front of them.
             date_2018(b).u8(6).s32(-1).s32(2).s32(3000).u32(1500).u16(250);
             return seven_bins(b).u16(7).u16(980).u16(3).u16(4500);
         },
         std::string(kDateKeys) +
             R"(, "numsv": 6, "lon": -1e-07, "lat": 2e-07, "speed": 3.0, "hacc": 1.5, "pdop": 2.5,
             "odo": 7, "accmag": 0.98, "impcnt": 3, "impmax": 4.5, )" +
             kSevenBinKeys},
        {69, pvtmin2_decoder,
         [] { return RecordBuilder().u32(864000).s32(-337000000).s32(1513000000).s32(2500); },
         R"("pvtdecistamp": 864000, "lon": -33.7, "lat": 151.3, "speed": 2.5, "stamp": 1704153600.0)"},
        {71, pvt_pvstamp0sz0dist1dbg0,
         [] {
             RecordBuilder b;
             // Five tenths past the one-day mark, so the stamp must end in .5; dropping the tenths
             // would go unnoticed with 864000.
             b.u32(864005);
             return seven_bins(b).u16(7).u8(11).u32(1500).u16(250);
         },
         R"("pvtdecistamp": 864005, "odo": 7, "numsv": 11, "hacc": 1.5, "pdop": 2.5, "stamp": 1704153600.5, )" +
             std::string(kSevenBinKeys)},
        {73, pvt_pvstamp0speed0dist1, [] { return RecordBuilder().u32(864000).s32(-1000).u16(7); },
         R"("pvtdecistamp": 864000, "speed": -1.0, "odo": 7, "stamp": 1704153600.0)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("record " + std::to_string(c.id));
        const std::string frame = c.body().frame(c.id);
        const Json decoded = c.decoder(frame, 0, kDuring2024);
        // Parsing into the sorted JSON type, here and for the decoded text, takes key order out of
        // the comparison. The first key is therefore checked separately below.
        nlohmann::json expected = nlohmann::json::parse("{" + c.keys + "}");
        expected["sync1"] = 0x69;
        expected["sync2"] = 0x62;
        expected["cmdid"] = c.id;
        // Six bytes are not body: two sync characters, the id, two length bytes and the check
        // byte.
        expected["length"] = frame.size() - 6;
        // Plain char may be signed, so without the cast a check byte of 0x80 or more would be
        // expected as a negative number.
        expected["lrc"] = static_cast<unsigned char>(frame.back());
        EXPECT_EQ(nlohmann::json::parse(decoded.dump()), expected);
        EXPECT_EQ(decoded.begin().key(), "sync1") << "fields in layout order";
        EXPECT_EQ(get_decoder(c.id), c.decoder);
        // The same frame as Base64 text decodes the same.
        EXPECT_EQ(c.decoder(Base64Frame{base64_encode(frame)}, 0, kDuring2024), decoded);
    }
}

TEST(RecordDecodersTest, Record67WithTenBinsReadsAsRecord64) {
    RecordBuilder b;
    navigation(date_2018(b));
    // Bin n holds n seconds' worth of raw units, 1000 * n, so each key must read back as its own
    // number. Ten bins make 38 + 40 body bytes, 84 with the frame, where the usual seven give 72.
    for (std::uint32_t n = 0; n < 10; ++n) b.u32(1000 * n);
    const std::string frame = b.frame(67);
    ASSERT_EQ(frame.size(), 84u);
    const Json decoded = pvt0gpsext1_decoder(frame, 0);
    EXPECT_EQ(decoded["cmdid"], 67);
    EXPECT_EQ(decoded["0"], 0.0);
    EXPECT_EQ(decoded["9"], 9.0);
    EXPECT_EQ(decoded["gte8"], 8.0);
    EXPECT_EQ(decoded["fixtype"], "3dfix");
    EXPECT_EQ(decoded, pvtgpsext0_decoder(frame, 0)) << "the same map as record 64 gives";
}

TEST(RecordDecodersTest, IdsWithoutDecoder) {
    // Takes both ends of the byte range and the neighbours of the ids in use, so a lookup that is
    // off by one shows up.
    for (int id : {0, 15, 21, 31, 33, 63, 70, 72, 74, 255})
        EXPECT_EQ(get_decoder(id), nullptr) << id;
}

TEST(RecordDecodersTest, WrongSizeFailsBeforeAnyOtherCheck) {
    // A 45-byte record 16 with a correct check byte.
    RecordBuilder b;
    // One byte is added to the 38 of a proper body. Since frame() computes length and check byte
    // from the longer body, the size is all that is wrong.
    navigation(date_2018(b)).u8(0);
    const std::string frame = b.frame(16);
    ASSERT_EQ(frame.size(), 45u);
    try {
        pvt0_decoder(frame);
        FAIL() << "no error";
    } catch (const FrameError& e) {
        EXPECT_STREQ(e.what(), "bad bin string, size error: 45 bytes, record 16 needs 44");
    }
    // Every decoder, one byte short and one byte long (67 also at 84).
    for (int id : {16, 17, 18, 19, 20, 32, 64, 65, 66, 67, 68, 69, 71, 73}) {
        const RecordDecoder decoder = get_decoder(id);
        // Id, length and body stay zero. A FrameError other than the size error fails the test, so
        // with a size that fits, neither the zero id nor the zero length may raise one. Layouts
        // with a date then stop at month 0; the others decode.
        for (std::size_t size = 5; size <= 90; ++size) {
            std::string any(size, '\0');
            any[0] = 'i';
            any[1] = 'b';
            // Without a matching check byte, a frame of the right size would fail with the lrc
            // message and break the expectation below.
            any.back() = static_cast<char>(getlrc(std::string_view(any).substr(0, size - 1)));
            try {
                decoder(any, 0, kDuring2024);
                // Sizes that fit the layout reach the date check and pass or fail there.
            } catch (const FrameError& e) {
                EXPECT_NE(std::string(e.what()).find("size error"), std::string::npos)
                    << id << " " << size;
            } catch (const TimeParseError&) {
            }
        }
    }
}

TEST(RecordDecodersTest, SyncAndCheckByteFailuresCarryTheirMessages) {
    // Ten body bytes are the right size for record 73. The damaged copies keep that size, because
    // a size error would be reported first.
    const std::string good = RecordBuilder().u32(1).s32(0).u16(0).frame(73);
    std::string sync = good;
    // This also makes the check byte wrong, so getting the sync message proves that the sync
    // characters are checked before it.
    sync[1] = 's';
    std::string lrc = good;
    lrc.back() = static_cast<char>(lrc.back() + 1);
    const auto message = [](const std::string& frame) {
        try {
            pvt_pvstamp0speed0dist1(frame);
        } catch (const FrameError& e) {
            return std::string(e.what());
        }
        // No exception gives an empty text, which matches neither expected message.
        return std::string();
    };
    EXPECT_EQ(message(sync), "bad bin string, sync character error");
    EXPECT_EQ(message(lrc).rfind("bad bin string, lrc error ", 0), 0u);
    // Text that is not Base64 must end in the same exception type as a damaged frame, so callers
    // need one handler for both.
    EXPECT_THROW(pvt_pvstamp0speed0dist1(Base64Frame{"!!!"}), FrameError);
}

TEST(RecordDecodersTest, FixTypeNames) {
    const char* names[] = {"nofix",         "deadreck", "2dfix",   "3dfix",
                           "gnss+deadreck", "timefix",  "unknown", "unknown"};
    // The array index is the code in the frame; 6 and 7 have no name of their own.
    for (int code = 0; code < 8; ++code) {
        RecordBuilder b;
        date_2018(b).u8(code).u8(0).u8(0).s32(0).s32(0).u32(0).s32(0).s32(0).u32(0).u16(0).u16(0);
        EXPECT_EQ(pvt0_decoder(b.frame(16))["fixtype"], names[code]);
    }
}

TEST(RecordDecodersTest, BinSums) {
    // Record 71 has few fields besides its bins, which keeps the frame short. The list must hold
    // seven values, for bins "2" to "8", or the size check throws.
    const auto decode_bins = [](std::initializer_list<std::uint32_t> raw) {
        RecordBuilder b;
        b.u32(1);
        for (const std::uint32_t v : raw) b.u32(v);
        return pvt_pvstamp0sz0dist1dbg0(b.u16(0).u8(0).u32(0).u16(0).frame(71), 0, kDuring2024);
    };
    // Bins 3 and 4 hold 1.5 and 2.25: gte3 is their sum, and gte4 is bin 4 alone.
    Json d = decode_bins({0, 1500, 2250, 0, 0, 0, 0});
    EXPECT_EQ(d["gte3"], 3.75);
    EXPECT_EQ(d["gte4"], 2.25);
    for (const char* k : {"gte5", "gte6", "gte7", "gte8"}) {
        // JSON comparison treats 0 and 0.0 as equal, so an integer zero needs this separate type
        // check.
        EXPECT_TRUE(d[k].is_number_float()) << k;
        EXPECT_EQ(d[k], 0.0) << k;
    }
    EXPECT_EQ(decode_bins({0, 0, 0, 0, 0, 0, 10000})["gpsload"], 41.0);  // 40.96
    d = decode_bins({1, 1, 1, 1, 1, 1, 1});
    EXPECT_EQ(d["gte3"], 0.006) << "sums are rounded to three decimals";
    EXPECT_EQ(d["gpsload"], 0.0) << "(16+81+...+4096)/1e6 = 0.008771, one decimal";
    // The largest 32-bit value must neither turn negative nor overflow in the weighted sum.
    d = decode_bins({0, 0, 0, 0, 0, 0, 4294967295u});
    EXPECT_EQ(d["8"], 4294967.295);
    EXPECT_EQ(d["gpsload"], 17592186.0) << "4294967.295 * 4096 / 1000 = 17592186.04";
}

}  // namespace
}  // namespace kelvo
