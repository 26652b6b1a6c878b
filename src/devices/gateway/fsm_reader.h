#pragma once
// The gateway's state machine: the third generation's pieces with a shorter table. It
// identifies the unit, looks up its record, updates firmware, clock, time zone and settings
// and watches it; it never dumps, uploads, clears, fetches assistance data or pairs.
//
//   serial -> serverstatus1 -> ver -> status -> check_device -> checkupdatefirmware -> time
//     -> settings -> done -> doneloop (about once a second, until unplugged)
//   checkupdatefirmware -> exit after a firmware update; every state -> unplugged -> exit
#include <string>

#include "devices/kelvo3/fsm_reader.h"

namespace kelvo::gateway {

// The owner name the gateway's row shows.
inline constexpr const char* kGatewayOwnerName = "Gateway";

class FsmReader : public kelvo3::FsmReader {
  public:
    explicit FsmReader(std::string commport);

    // The gateway offers no heart-rate pairing: the press does nothing.
    asio::awaitable<void> hr_toggled() override;

  private:
    void build_table();

    asio::awaitable<Edge> _check_device();
    asio::awaitable<Edge> _done();
};

}  // namespace kelvo::gateway
