// The gateway's states: the third generation's rows it shares, taken by name (with the
// gateway's own next state where its road differs), and its own.
#include <algorithm>

#include "devices/gateway/fsm_reader.h"
#include "engine/state_rows.h"

namespace kelvo::gateway {

void FsmReader::build_table() {
    std::vector<StateRow> sensor = kelvo3::FsmReader::rows();
    auto take = [&sensor](const std::string& name, std::optional<std::string> next = std::nullopt) {
        const auto found = std::find_if(sensor.begin(), sensor.end(),
                                        [&](const StateRow& r) { return r.state == name; });
        if (found == sensor.end()) throw FsmEdgeError("Fsm state error: no state " + name);
        StateRow taken = *found;
        if (next) taken.edges["next"] = *next;
        return taken;
    };
    install_rows(*this, {
        take("serial"),
        take("serverstatus1"),
        take("ver"),
        take("status", "check_device"),
        {.state = "check_device",
         .work = bind_work(this, &FsmReader::_check_device),
         .edges = {{"next", "checkupdatefirmware"}},
         .status = "",
         .unplug = true},
        take("checkupdatefirmware", "time"),
        take("time"),
        take("settings"),
        {.state = "done",
         .work = bind_work(this, &FsmReader::_done),
         .edges = {{"next", "doneloop"}},
         .quiet = true,
         .unplug = true},
        take("doneloop"),
        take("unplugged"),
    });
}

}  // namespace kelvo::gateway
