/*
 * Owner facts move from the server's entry into fsmdic, and the later checks read them there.
 * fetch_owner therefore has to run first, and owner_unassigned has to be ruled out before
 * accept_owner, which would report a null userid as an invalid id.
 */
#include "devices/shared/owner_check.h"

#include <stdexcept>

#include "cloud/stats_server.h"
#include "core/text_helpers.h"
#include "devices/shared/sensor_readers.h"

namespace kelvo {

Json fetch_owner(FsmBase& fsm, DeviceRow& row, const std::string& serial) {
    const RequestResult reply = StatsServer(statsserver_baseurl(), &fsm.logger).devicedic(serial);
    // Tested left to right, so the serial is looked up only in an object.
    if (reply.code != 200 || !reply.json.is_object() || !reply.json.contains(serial) ||
        !reply.json[serial].is_object()) {
        row.set_status("Could Not Reach Server");
        throw std::runtime_error("Could Not Reach Server");
    }
    const Json entry = reply.json[serial];
    fsm.fsmdic["username"] = uni2str(entry.value("username", Json()));
    fsm.fsmdic["userid"] = entry.value("userid", Json());
    fsm.fsmdic["timezone"] = entry.value("timezone", Json());
    return entry;
}

bool owner_unassigned(const Json& fsmdic) {
    return fsmdic.value("userid", Json()).is_null();
}

void accept_owner(FsmBase& fsm, DeviceRow& row) {
    Json& fsmdic = fsm.fsmdic;
    // Checked first, so a refused id leaves the firmware flag and the row's name as they were.
    if (!is_name_safe(fsmdic["userid"])) {
        row.set_status("Invalid Owner Id");
        throw std::runtime_error("owner id " + fsmdic["userid"].dump() + " cannot name an upload");
    }
    fsmdic["nousercheckfirmware"] = false;
    row.set_username(fsmdic["username"].get<std::string>());
}

}  // namespace kelvo
