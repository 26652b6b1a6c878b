/*
 * Holds one sensor's port data beside the handle of its worker. The fields are copied from a port
 * record, and a record rebuilt from them chooses the worker and supplies its arguments. Until
 * start has found a registry entry the handle is empty, and the other worker methods accept that.
 */
#include "engine/kelvo_sensor.h"

#include <cstdio>

namespace kelvo {

namespace {
std::string hex_id(const std::optional<int>& id) {
    if (!id) return "None";
    char text[24];
    // The sign is written apart from the digits, without padding: 1027 gives 0x403 and -5 gives
    // -0x5.
    std::snprintf(text, sizeof text, "%s0x%x", *id < 0 ? "-" : "",
                  static_cast<unsigned>(*id < 0 ? -*id : *id));
    return text;
}

Json optional_json(const std::optional<int>& value) {
    return value ? Json(*value) : Json();
}
Json optional_json(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json();
}
}  // namespace

KelvoSensor::KelvoSensor(const PortRecord& record)
    : portid(record.portid()),
      commport(record.commport),
      commserial(record.commserial),
      vid(record.vid),
      pid(record.pid),
      ftd2xxport(record.ftd2xx) {}

std::optional<WorkerKind> KelvoSensor::start(const WorkerRegistry& registry, bool inventorymode) {
    const std::optional<WorkerKind> kind = choose_worker(record(), inventorymode);
    if (!kind) return kind;
    // A kind returned with an empty handle means that the registry has no entry for it, which the
    // caller can tell from no kind at all.
    if (const WorkerStarter* starter = registry.find(*kind))
        workerthread = (*starter)(worker_args(*kind, record()));
    return kind;
}

bool KelvoSensor::isalive() const {
    return workerthread && workerthread->is_alive();
}

void KelvoSensor::terminate() {
    if (workerthread) workerthread->terminate();
}

void KelvoSensor::join() {
    if (!workerthread) return;
    workerthread->join();
    // With the handle cleared, a second join returns at once and isalive is false.
    workerthread.reset();
}

std::string KelvoSensor::text() const {
    return "<KelvoSensor " + commport + " " + hex_id(vid) + ":" + hex_id(pid) + ">";
}

Json KelvoSensor::tojson() const {
    return Json{{"portid", portid},          {"commport", commport},
                {"commserial", commserial},  {"vid", optional_json(vid)},
                {"pid", optional_json(pid)}, {"ftd2xxport", optional_json(ftd2xxport)},
                {"fsmdic", fsmdic},          {"status", optional_json(status)},
                {"progress", progress}};
}

}  // namespace kelvo
