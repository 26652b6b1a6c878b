/*
 * Serves virtual FTDI chips from an HTTP server on its own thread while the test plugs, unplugs
 * and inspects them from another. Each request is logged and applied to a chip in handle(), and
 * one mutex guards the chips and the log. Clients find the server and the ptys through the
 * registry file, which is rewritten when the set of chips changes. Because write_registry() takes
 * that mutex itself, it has to be called with the lock released.
 */
#pragma once
// A stand-in for kelvo-sim's FTDI control interface: virtual chips with EEPROM and pin state,
// served over HTTP on 127.0.0.1, and the registry file that names them and their ptys.
#include <httplib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "serial/eeprom.h"

namespace kelvo::testing {

struct FakeSimChip {
    std::string port;  // the sensor's pty
    EEPromImage eeprom{};
    std::vector<Json> bitmodes;  // bodies of "bitmode" requests
    int baud = 0;
    bool open = false;
    int purges = 0;
};

class FakeSimControl {
  public:
    explicit FakeSimControl(const std::filesystem::path& registry) : registry_(registry) {
        server_.Get("/ftdi", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            Json devices = Json::array();
            for (const auto& [serial, chip] : chips_) devices.push_back(serial);
            reply(res, 200, {{"devices", devices}});
        });
        server_.Post(R"(/ftdi/([^/]+)/(\w+))",
                     [this](const httplib::Request& req, httplib::Response& res) {
                         // The pattern's groups are the serial and the operation: /ftdi/X1/readee
                         // gives "X1" and "readee".
                         handle(req.matches[1], req.matches[2], req.body, res);
                     });
        server_.set_tcp_nodelay(true);  // replies in one piece: no delayed-ACK stalls
        // The system picks a free port. Binding comes before the thread starts, so port_ is set by
        // the time control() needs it.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Written only once the server is running, so a client that finds the file can connect.
        write_registry();
    }
    ~FakeSimControl() {
        // stop() makes listen_after_bind() return, and without it the join would never end. The
        // thread has to be gone before the members it uses are destroyed.
        server_.stop();
        thread_.join();
    }

    std::string control() const { return "http://127.0.0.1:" + std::to_string(port_); }

    void plug(const std::string& serial, const std::string& pty) {
        {
            std::lock_guard lock(mutex_);
            // Creates a chip with an all-zero EEPROM if the serial is new; for a known one only
            // the pty changes.
            chips_[serial].port = pty;
        }
        write_registry();
    }
    void unplug(const std::string& serial) {
        {
            std::lock_guard lock(mutex_);
            chips_.erase(serial);
        }
        write_registry();
    }
    // Returns a copy made under the lock, so the test can examine it while requests go on. An
    // unknown serial throws.
    FakeSimChip chip(const std::string& serial) {
        std::lock_guard lock(mutex_);
        return chips_.at(serial);
    }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    static void reply(httplib::Response& res, int status, const Json& body) {
        res.status = status;
        res.set_content(body.dump(), "application/json");
    }

    void handle(const std::string& serial, const std::string& op, const std::string& body,
                httplib::Response& res) {
        bool rewrite = false;
        {
            std::lock_guard lock(mutex_);
            // Logged before the lookup, so requests that are then refused appear too.
            requests_.push_back(op + " " + serial);
            auto found = chips_.find(serial);
            if (found == chips_.end()) return reply(res, 404, {{"error", "no such device"}});
            FakeSimChip& chip = found->second;
            // An empty body counts as an empty object. With exceptions turned off, malformed text
            // gives a discarded value, which is answered with 400.
            const Json in = body.empty() ? Json::object() : Json::parse(body, nullptr, false);
            if (in.is_discarded()) return reply(res, 400, {{"error", "malformed body"}});
            Json out = Json::object();
            if (op == "open") {
                chip.open = true;
            } else if (op == "close") {
                chip.open = false;
            } else if (op == "baud") {
                chip.baud = in.at("baud");
            } else if (op == "bitmode") {
                chip.bitmodes.push_back(in);
            } else if (op == "getbitmode") {
                out["value"] = 0x0F;
            } else if (op == "readee") {
                out["value"] = chip.eeprom.at(in.at("address").get<int>());
            } else if (op == "writeee") {
                chip.eeprom.at(in.at("address").get<int>()) = in.at("value").get<std::uint16_t>();
            } else if (op == "purge") {
                ++chip.purges;
            } else if (op == "cycle") {
                // Back on the bus under the serial number its EEPROM now holds.
                std::string renamed;
                for (int k = 0; k < kEEPromSerialLength; ++k) {
                    renamed.push_back(static_cast<char>(chip.eeprom[kEEPromSerialWord + k]));
                }
                // Copied first because chip refers into the map, and erasing the entry would leave
                // that reference dangling. The copy carries the EEPROM, pty and counters over to
                // the new name.
                FakeSimChip moved = chip;
                moved.open = false;
                chips_.erase(found);
                chips_[renamed] = moved;
                // Only noted here, since the mutex is still held and a second lock on the same
                // thread would deadlock.
                rewrite = true;
            } else if (op != "status") {
                return reply(res, 404, {{"error", "unknown operation"}});
            }
            // "status" also arrives here and gets an empty object, which tells the caller that the
            // chip exists.
            reply(res, 200, out);
        }
        // The response is sent after the handler returns, so a client that has its answer to
        // "cycle" already finds the new name in the registry.
        if (rewrite) write_registry();
    }

    void write_registry() {
        Json ports = Json::array();
        {
            std::lock_guard lock(mutex_);
            for (const auto& [serial, chip] : chips_) {
                // The listed serial is the chip's with "A" added, while "ftdi" keeps the bare one
                // used in request paths: X1 is listed as X1A.
                ports.push_back({{"port", chip.port},
                                 {"serial", serial + "A"},
                                 {"vid", 1027},
                                 {"pid", 24577},
                                 {"description", "FT230X Basic UART"},
                                 {"ftdi", serial}});
            }
        }
        const auto temporary = registry_.string() + ".tmp";
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the rename.
        std::ofstream(temporary) << Json{{"control", control()}, {"ports", ports}}.dump();
        // The rename swaps in the finished file, so a reader does not meet a half-written one.
        std::filesystem::rename(temporary, registry_);
    }

    std::filesystem::path registry_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::map<std::string, FakeSimChip> chips_;
    std::vector<std::string> requests_;
};

}  // namespace kelvo::testing
