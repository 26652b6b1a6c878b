/*
 * Turns one record frame into a map of named values by reading its fields through a RecordReader
 * in the byte order of the layout. The field calls move through the frame, lrc() takes its last
 * byte, and the calls after it read nothing more but add values derived from what was read. take()
 * throws when bytes are left over, so a field added or removed must go with a new size in the
 * constructor call. The decoders share no state, and get_decoder picks one by record id.
 */
#include "formats/record_decoders.h"

#include "formats/record_reader.h"

namespace kelvo {

// Records 16 to 20: one navigation solution each.

Json pvt0_decoder(const FramePayload& payload, const OffsetArg& lcloffset, const DecodeClock&) {
    // The size is the sum of the calls below: 5 header bytes, 7 of date, 31 of navigation and the
    // check byte make 44. The date is kept aside because the stamp goes last in the map.
    RecordReader r(payload, 16, 44);
    r.header();
    const RecordDateTime when = r.datetime();
    r.navigation();
    r.lrc();
    r.fix_values();
    r.stamp(when, lcloffset);
    return r.take();
}

Json pvt1_decoder(const FramePayload& payload, const OffsetArg& lcloffset, const DecodeClock&) {
    RecordReader r(payload, 17, 46);
    r.header();
    const RecordDateTime when = r.datetime();
    r.navigation();
    // These two bytes are what takes 44 to 46; a raw 1250 is stored as 1.25.
    r.u16("accmag", 1000);
    r.lrc();
    r.fix_values();
    r.stamp(when, lcloffset);
    return r.take();
}

Json pvt2_decoder(const FramePayload& payload, const OffsetArg& lcloffset, const DecodeClock&) {
    RecordReader r(payload, 18, 50);
    r.header();
    const RecordDateTime when = r.datetime();
    r.navigation();
    r.accelerations();
    r.lrc();
    r.fix_values();
    r.stamp(when, lcloffset);
    return r.take();
}

Json pvt3_decoder(const FramePayload& payload, const OffsetArg& lcloffset, const DecodeClock&) {
    RecordReader r(payload, 19, 45);
    r.header();
    const RecordDateTime when = r.datetime();
    // This block has 28 bytes where navigation() has 31: it gains the one-byte timeisvalid and
    // lacks the four-byte sacc. With the 4 bytes of rtcstamp the frame has 5 + 7 + 28 + 4 + 1 =
    // 45.
    r.navigation_timevalid();
    r.rtcstamp();
    r.lrc();
    r.fix_values();
    r.stamp(when, lcloffset);
    return r.take();
}

Json pvt4_decoder(const FramePayload& payload, const OffsetArg& lcloffset, const DecodeClock&) {
    RecordReader r(payload, 20, 51);
    r.header();
    const RecordDateTime when = r.datetime();
    r.navigation_timevalid();
    // The order of this call and the next matters: swapped, they would still read 10 bytes and
    // satisfy take(), but give wrong values.
    r.accelerations();
    r.rtcstamp();
    r.lrc();
    r.fix_values();
    r.stamp(when, lcloffset);
    return r.take();
}

// Record 32: motion sensor; no date, no stamp.

Json imu0_decoder(const FramePayload& payload, const OffsetArg&, const DecodeClock&) {
    // The offset and the clock go unused; the parameters are there so that the function fits
    // RecordDecoder.
    RecordReader r(payload, 32, 17);
    r.header();
    r.u8("timeisvalid");
    r.accelerations();
    r.rtcstamp();
    r.lrc();
    return r.take();
}

// Records 64 to 68: navigation with bins.

namespace {

// Serves record 64 and the 84-byte form of record 67. Ten bins of four bytes add 40 to the 44
// bytes of record 16.
Json gpsext_ten_bins(const FramePayload& payload, int record, const OffsetArg& lcloffset) {
    RecordReader r(payload, record, 84);
    r.header();
    const RecordDateTime when = r.datetime();
    r.navigation();
    r.bins(0, 9);
    r.lrc();
    r.fix_values();
    // Bins 0, 1 and 9 stay in the map but do not enter the sums.
    r.bin_sums();
    r.stamp(when, lcloffset);
    return r.take();
}

// Compact navigation of records 65 and 66.
RecordDateTime min0sz0(RecordReader& r) {
    // Reads 55 bytes and stops behind the bins, so the caller must still read the rest, check byte
    // included, before take(). The date is returned for the caller's stamp().
    r.header();
    const RecordDateTime when = r.datetime();
    r.u8("numsv");
    r.s32("lon", 10000000);
    r.s32("lat", 10000000);
    r.s32("speed", 1000);
    r.u16("odo");
    r.bins(2, 8);
    return when;
}

}  // namespace

Json pvtgpsext0_decoder(const FramePayload& payload, const OffsetArg& lcloffset,
                        const DecodeClock&) {
    return gpsext_ten_bins(payload, 64, lcloffset);
}

Json pvtmin0sz0imu0_decoder(const FramePayload& payload, const OffsetArg& lcloffset,
                            const DecodeClock&) {
    RecordReader r(payload, 65, 62);
    const RecordDateTime when = min0sz0(r);
    // Three two-byte fields and the check byte bring the shared 55 bytes to 62. There is no
    // fix_values() call, since without a fixtype field it would store "unknown".
    r.u16("accmag", 1000);
    r.u16("impcnt");
    r.u16("impmax", 1000);
    r.lrc();
    r.bin_sums();
    r.stamp(when, lcloffset);
    return r.take();
}

Json pvtmin0sz0_decoder(const FramePayload& payload, const OffsetArg& lcloffset,
                        const DecodeClock&) {
    RecordReader r(payload, 66, 56);
    const RecordDateTime when = min0sz0(r);
    r.lrc();
    r.bin_sums();
    r.stamp(when, lcloffset);
    return r.take();
}

// Record 67 is record 16's navigation followed by the seven bins "2" to "8": 72 bytes. Its
// size is read from the frame rather than assumed: an 84-byte record 67 is read with the
// ten-bin layout of record 64, so that neither form is lost.
Json pvt0gpsext1_decoder(const FramePayload& payload, const OffsetArg& lcloffset,
                         const DecodeClock&) {
    // The size has to be looked at before a reader exists, because the constructor throws on a
    // size other than the one it is given. Sizes other than 84 and 72 end in that error below.
    if (payload.bytes().size() == 84) return gpsext_ten_bins(payload, 67, lcloffset);
    RecordReader r(payload, 67, 72);
    r.header();
    const RecordDateTime when = r.datetime();
    r.navigation();
    r.bins(2, 8);
    r.lrc();
    r.fix_values();
    r.bin_sums();
    r.stamp(when, lcloffset);
    return r.take();
}

Json pvtmin1sz0dist1imu0_decoder(const FramePayload& payload, const OffsetArg& lcloffset,
                                 const DecodeClock&) {
    RecordReader r(payload, 68, 68);
    r.header();
    const RecordDateTime when = r.datetime();
    r.u8("numsv");
    r.s32("lon", 10000000);
    r.s32("lat", 10000000);
    r.s32("speed", 1000);
    r.u32("hacc", 1000);
    r.u16("pdop", 100);
    // The bins stand before odo here, and hacc and pdop before the bins, so min0sz0 cannot read
    // this layout.
    r.bins(2, 8);
    r.u16("odo");
    r.u16("accmag", 1000);
    r.u16("impcnt");
    r.u16("impmax", 1000);
    r.lrc();
    r.bin_sums();
    r.stamp(when, lcloffset);
    return r.take();
}

// Records 69, 71 and 73: tenths of a second since the start of the year instead of a date.

Json pvtmin2_decoder(const FramePayload& payload, const OffsetArg& lcloffset,
                     const DecodeClock& clock) {
    RecordReader r(payload, 69, 22);
    r.header();
    // u32() hands the field back widened to 64 bits, so the cast loses nothing. A value of 600
    // means one minute into the year.
    const auto deci = static_cast<std::uint32_t>(r.u32("pvtdecistamp"));
    r.s32("lon", 10000000);
    r.s32("lat", 10000000);
    r.s32("speed", 1000);
    r.lrc();
    // The count alone does not tell which year it belongs to, hence the clock beside the offset.
    r.add("stamp", decisecond_stamp(deci, lcloffset, clock));
    return r.take();
}

Json pvt_pvstamp0sz0dist1dbg0(const FramePayload& payload, const OffsetArg& lcloffset,
                              const DecodeClock& clock) {
    RecordReader r(payload, 71, 47);
    r.header();
    const auto deci = static_cast<std::uint32_t>(r.u32("pvtdecistamp"));
    r.bins(2, 8);
    r.u16("odo");
    r.u8("numsv");
    r.u32("hacc", 1000);
    r.u16("pdop", 100);
    r.lrc();
    r.bin_sums();
    r.add("stamp", decisecond_stamp(deci, lcloffset, clock));
    return r.take();
}

Json pvt_pvstamp0speed0dist1(const FramePayload& payload, const OffsetArg& lcloffset,
                             const DecodeClock& clock) {
    RecordReader r(payload, 73, 16);
    r.header();
    const auto deci = static_cast<std::uint32_t>(r.u32("pvtdecistamp"));
    r.s32("speed", 1000);
    r.u16("odo");
    r.lrc();
    r.add("stamp", decisecond_stamp(deci, lcloffset, clock));
    return r.take();
}

// An id without a case, such as 70 or 72, gives nullptr, which the caller must test for. Default
// arguments do not carry over to a function pointer, so calls through the result pass all three
// arguments.
RecordDecoder get_decoder(int cmdid) {
    switch (cmdid) {
        case 16:
            return pvt0_decoder;
        case 17:
            return pvt1_decoder;
        case 18:
            return pvt2_decoder;
        case 19:
            return pvt3_decoder;
        case 20:
            return pvt4_decoder;
        case 32:
            return imu0_decoder;
        case 64:
            return pvtgpsext0_decoder;
        case 65:
            return pvtmin0sz0imu0_decoder;
        case 66:
            return pvtmin0sz0_decoder;
        case 67:
            return pvt0gpsext1_decoder;
        case 68:
            return pvtmin1sz0dist1imu0_decoder;
        case 69:
            return pvtmin2_decoder;
        case 71:
            return pvt_pvstamp0sz0dist1dbg0;
        case 73:
            return pvt_pvstamp0speed0dist1;
        default:
            return nullptr;
    }
}

}  // namespace kelvo
