#include "devices/shared/firmware_fetch.h"

#include <stdexcept>

#include "cloud/stats_server.h"
#include "core/text_helpers.h"
#include "firmware/firmware_store.h"

namespace kelvo {

void fetch_firmware(FsmBase& fsm, DeviceRow& row, const Json& wanted) {
    const std::string id = value_text(wanted);
    FirmwareStore store;
    if (store.image(id)) return;
    row.set_progress_update();
    std::string ids;
    for (const auto& stored : store.ids()) ids += (ids.empty() ? "" : ", ") + stored;
    fsm.warn("Firmware " + id + " not in firmware dic [" + ids + "]");
    fsm.info("Fetch fw " + id);
    const RequestResult reply = StatsServer(statsserver_baseurl(), &fsm.logger).fw(wanted);
    if (reply.code != 200) {
        row.set_status("Network Connection Err");
        throw std::runtime_error("NetworkError");
    }
    if (!store.store_mcu_image(id, reply.content)) {
        row.set_status("Network Connection Err");
        throw std::runtime_error("firmware " + id + " from the server is not a page image");
    }
}

}  // namespace kelvo
