/*
 * Answers from the local store when it can and asks the stats server only on a miss. A downloaded
 * image has to pass the status check and then the plausibility check before it is stored, and
 * either failure sets the row's text before it throws.
 */
#include "devices/shared/firmware_fetch.h"

#include "cloud/stats_server.h"
#include "core/text_helpers.h"

namespace kelvo {

std::string fetch_firmware(FsmBase& fsm, DeviceRow& row, const Json& wanted, FirmwareKind kind) {
    const std::string id = value_text(wanted);
    FirmwareStore store;
    if (auto image = store.image(id, kind)) return *std::move(image);
    row.set_progress_update();
    std::string ids;
    for (const auto& stored : store.ids()) ids += (ids.empty() ? "" : ", ") + stored;
    fsm.warn("Firmware " + id + " not in firmware dic [" + ids + "]");
    fsm.info("Fetch fw " + id);
    // The request carries the id as its JSON value; the store and the messages use the text form.
    const RequestResult reply = StatsServer(statsserver_baseurl(), &fsm.logger).fw(wanted);
    if (reply.code != 200) {
        row.set_status("Network Connection Err");
        throw std::runtime_error("NetworkError");
    }
    if (const auto why = implausible_firmware(kind, reply.content)) {
        fsm.error("firmware " + id + " from the server refused (" +
                  std::to_string(reply.content.size()) + " bytes): " + *why);
        row.set_status("Firmware refused: " + *why);
        throw FirmwareRefused(*why);
    }
    store.store(id, kind, reply.content);
    return reply.content;
}

}  // namespace kelvo
