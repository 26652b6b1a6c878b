#pragma once
// The decoders of the second generation's records: each turns one frame into a map of named
// values (every field of the layout, the frame fields included, scaled where the layout says
// so, plus derived values and the time stamp `stamp`).
//
//   16 pvt0_decoder (44 bytes)            64 pvtgpsext0_decoder (84)
//   17 pvt1_decoder (46)                  65 pvtmin0sz0imu0_decoder (62)
//   18 pvt2_decoder (50)                  66 pvtmin0sz0_decoder (56)
//   19 pvt3_decoder (45)                  67 pvt0gpsext1_decoder (72; 84 read as record 64)
//   20 pvt4_decoder (51)                  68 pvtmin1sz0dist1imu0_decoder (68)
//   32 imu0_decoder (17)                  69 pvtmin2_decoder (22)
//                                         71 pvt_pvstamp0sz0dist1dbg0 (47)
//                                         73 pvt_pvstamp0speed0dist1 (16)
//
// Every decoder first requires the exact frame size, then sound sync characters and check
// byte (FrameError), and fails on a date that does not exist (TimeParseError).
#include "core/json.h"
#include "core/utc_time.h"
#include "formats/frame_checks.h"
#include "formats/record_time.h"

namespace kelvo {

// lcloffset: the state machine's local offset (seconds or a zone label, which counts as 0;
// absent gives the default label). clock: "now" for the decisecond stamps.
using RecordDecoder = Json (*)(const FramePayload& payload, const OffsetArg& lcloffset,
                               const DecodeClock& clock);

Json pvt0_decoder(const FramePayload& payload, const OffsetArg& lcloffset = {},
                  const DecodeClock& clock = {});
Json pvt1_decoder(const FramePayload& payload, const OffsetArg& lcloffset = {},
                  const DecodeClock& clock = {});
Json pvt2_decoder(const FramePayload& payload, const OffsetArg& lcloffset = {},
                  const DecodeClock& clock = {});
Json pvt3_decoder(const FramePayload& payload, const OffsetArg& lcloffset = {},
                  const DecodeClock& clock = {});
Json pvt4_decoder(const FramePayload& payload, const OffsetArg& lcloffset = {},
                  const DecodeClock& clock = {});
Json imu0_decoder(const FramePayload& payload, const OffsetArg& lcloffset = {},
                  const DecodeClock& clock = {});
Json pvtgpsext0_decoder(const FramePayload& payload, const OffsetArg& lcloffset = {},
                        const DecodeClock& clock = {});
Json pvtmin0sz0imu0_decoder(const FramePayload& payload, const OffsetArg& lcloffset = {},
                            const DecodeClock& clock = {});
Json pvtmin0sz0_decoder(const FramePayload& payload, const OffsetArg& lcloffset = {},
                        const DecodeClock& clock = {});
Json pvt0gpsext1_decoder(const FramePayload& payload, const OffsetArg& lcloffset = {},
                         const DecodeClock& clock = {});
Json pvtmin1sz0dist1imu0_decoder(const FramePayload& payload, const OffsetArg& lcloffset = {},
                                 const DecodeClock& clock = {});
Json pvtmin2_decoder(const FramePayload& payload, const OffsetArg& lcloffset = {},
                     const DecodeClock& clock = {});
Json pvt_pvstamp0sz0dist1dbg0(const FramePayload& payload, const OffsetArg& lcloffset = {},
                              const DecodeClock& clock = {});
Json pvt_pvstamp0speed0dist1(const FramePayload& payload, const OffsetArg& lcloffset = {},
                             const DecodeClock& clock = {});

// The decoder of a record id, or nullptr when the id has none.
RecordDecoder get_decoder(int cmdid);

}  // namespace kelvo
