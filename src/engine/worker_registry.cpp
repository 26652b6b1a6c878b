/*
 * Turns a port record into a worker kind, and that kind into a thread name and the arguments its
 * worker reads. The choice and the arguments are separate steps over the same record, so a new
 * kind needs a case in both, and in the name table. The starter built here ties a body to its
 * kind's name and can be called repeatedly.
 */
#include "engine/worker_registry.h"

#include <cctype>
#include <regex>

namespace kelvo {

std::string worker_name(WorkerKind kind) {
    switch (kind) {
        case WorkerKind::FsmKelvoSensorWorker:
            return "FsmKelvoSensorWorker";
        case WorkerKind::FsmKelvo2SensorWorker:
            return "FsmKelvo2SensorWorker";
        case WorkerKind::FsmKelvo3SensorWorker:
            return "FsmKelvo3SensorWorker";
        case WorkerKind::FsmKelvoGtwSensorWorker:
            return "FsmKelvoGtwSensorWorker";
    }
    return "unknown";
}

WorkerStarter worker_thread(WorkerKind kind, std::function<void(const WorkerArgs&)> body) {
    return [name = worker_name(kind), body = std::move(body)](const WorkerArgs& args) {
        // The thread gets its own copies of body and args, so the caller's arguments may go away
        // as soon as the starter returns.
        return Thread::start([body, args] { body(args); }, name);
    };
}

std::optional<WorkerKind> choose_worker(const PortRecord& record, bool inventorymode) {
    // A record with ftd2xx set is decided inside this block and never reaches the vendor check
    // below.
    if (record.ftd2xx) {
        // Five word characters must follow the version letter, anywhere in the id: "ZQK2ab12c"
        // captures "2", while "zqk2abc" is too short and does not match.
        static const std::regex pattern("zqk([123pq])\\w\\w\\w\\w\\w", std::regex::icase);
        std::smatch match;
        const std::string& portid = record.portid();
        if (std::regex_search(portid, match, pattern)) {
            // The search ignores case, so "P" can be captured and has to become "p" for the
            // comparisons. The unsigned char cast keeps tolower defined for negative char values.
            const char version =
                static_cast<char>(std::tolower(static_cast<unsigned char>(match.str(1)[0])));
            if (version == '1') return WorkerKind::FsmKelvoSensorWorker;
            if (version == '2' || version == 'p' || version == 'q')
                return WorkerKind::FsmKelvo2SensorWorker;
            return std::nullopt;  // "3": a row without a state machine
        }
        // Reached only by ids that do not match the pattern; a "3" has already returned without a
        // worker, even in inventory mode.
        if (inventorymode) return WorkerKind::FsmKelvo2SensorWorker;
        return std::nullopt;
    }
    if (!record.commserial.empty() && record.vid == KELVO3_VID) {
        if (is_kelvo3_pid(record.pid)) return WorkerKind::FsmKelvo3SensorWorker;
        if (is_kelvo_gtw_pid(record.pid)) return WorkerKind::FsmKelvoGtwSensorWorker;
    }
    return std::nullopt;
}

WorkerArgs worker_args(WorkerKind kind, const PortRecord& record) {
    WorkerArgs args;
    switch (kind) {
        case WorkerKind::FsmKelvoSensorWorker:
            args.portid = record.portid();
            args.serialport = record.ftd2xx;
            // Not in the original argument list: the row queue is named after the system
            // port, and without it the first generation's row calls would go nowhere.
            args.commport = record.commport;
            break;
        case WorkerKind::FsmKelvo2SensorWorker:
            args.portid = record.portid();
            args.commport = record.commport;
            args.ftd2xxport = record.ftd2xx;
            break;
        case WorkerKind::FsmKelvo3SensorWorker:
        case WorkerKind::FsmKelvoGtwSensorWorker:
            args.commport = record.commport;
            break;
    }
    return args;
}

}  // namespace kelvo
