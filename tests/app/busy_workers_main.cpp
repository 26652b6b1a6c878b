// kelvosync with a stand-in worker for third-generation sensors, for tests of the program's
// lifecycle while sensors are busy. Each worker keeps its sensor in one exchange after
// another (the status command "s()", read to its "====" line), as a download keeps a sensor
// busy, and reports every line to its row: the whole program runs as shipped, only the
// state machine is the test's.
#include <memory>
#include <optional>
#include <string>

#include "app/program_main.h"
#include "engine/async_fsm.h"
#include "engine/state_rows.h"
#include "engine/worker_loop.h"
#include "serial/serial_context.h"

namespace kelvo {
namespace {

class BusyFsm : public AsyncFsm {
  public:
    explicit BusyFsm(std::string port) : AsyncFsm("dev_{}", port), commport(std::move(port)) {
        install_rows(*this, {{"serial", [this] { return exchange(); }, {{"next", "serial"}},
                              std::nullopt, true}});
    }

    std::string commport;
    int baudrate = 921600;
    std::optional<SerialConnection> _ser;

  private:
    asio::awaitable<Edge> exchange() {
        co_return co_await with_serial_context(
            *this, true, [this](SerialContext<BusyFsm>& context) -> asio::awaitable<Edge> {
                // One long operation, with no pause of its own between exchanges.
                for (int round = 0; round < 100; ++round) {
                    context.writer->write("s()\n");
                    for (std::string line; line.rfind("====", 0) != 0;) {
                        line = co_await context.reader->readline(5.0);
                        qnet.put(kelvorow_qname, make_call("set_progress", {round}));
                    }
                    ++exchanges_;
                    qnet.put(kelvorow_qname,
                             make_call("set_status", {"exchange " + std::to_string(exchanges_)}));
                }
                co_return "next";
            });
    }

    int exchanges_ = 0;
};

WorkerRegistry busy_workers() {
    WorkerRegistry registry;
    registry.add(WorkerKind::FsmKelvo3SensorWorker,
                 worker_thread(WorkerKind::FsmKelvo3SensorWorker, [](const WorkerArgs& args) {
                     fsm_worker_loop([args] { return std::make_unique<BusyFsm>(args.commport); });
                 }));
    return registry;
}

}  // namespace
}  // namespace kelvo

int main(int argc, char** argv) {
    return kelvo::kelvosync_main(argc, argv, kelvo::busy_workers);
}
