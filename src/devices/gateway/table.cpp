// The gateway's states: the third generation's rows it shares, taken by name (with the
// gateway's own next state where its road differs), and its own.
#include <algorithm>

#include "devices/gateway/fsm_reader.h"
#include "engine/state_rows.h"

namespace kelvo::gateway {

void FsmReader::build_table() {
    std::vector<AsyncStateRow> sensor = kelvo3::FsmReader::rows();
    auto take = [&sensor](const std::string& name, std::optional<std::string> next = std::nullopt) {
        const auto found = std::find_if(sensor.begin(), sensor.end(),
                                        [&](const AsyncStateRow& r) { return r.name == name; });
        if (found == sensor.end()) throw FsmEdgeError("Fsm state error: no state " + name);
        AsyncStateRow taken = *found;
        if (next) taken.edges = {{"next", *next}};
        return taken;
    };
    AsyncStateRows(*this)
        .row(take("serial"))
        .row(take("serverstatus1"))
        .row(take("ver"))
        .row(take("status", "check_device"))
        .row({.name = "check_device",
              .work = checked(&FsmReader::_check_device),
              .edges = {{"next", "checkupdatefirmware"}},
              .description = ""})
        .row(take("checkupdatefirmware", "time"))
        .row(take("time"))
        .row(take("settings"))
        .row({.name = "done",
              .work = checked(&FsmReader::_done),
              .edges = {{"next", "doneloop"}},
              .quiet = true})
        .row(take("doneloop"))
        .row(take("unplugged"))
        .row(take("exit"))
        .install();
}

}  // namespace kelvo::gateway
