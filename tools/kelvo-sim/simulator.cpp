/*
 * Keeps the simulated sensors and moves them between plugged and unplugged, where plugged means
 * that an entry owns a link. The control API, the sensors' port threads and the scheduler's tasks
 * all meet at one world lock; helpers ending in "_locked" expect it to be held already. Changes to
 * the visible ports are followed by a rewrite of the registry file. Links are taken out of their
 * entries under the lock but destroyed after it is released. Sensors that reboot or drop off the
 * bus, and chips told to cycle, leave through the same unplug path and can return by a delayed
 * task.
 */
#include "simulator.h"

#include <unistd.h>

#include <stdexcept>

#include "ftdi_sensor.h"
#include "http_util.h"
#include "object_store.h"

namespace kelvo::sim {

Simulator::Simulator(std::vector<std::unique_ptr<Sensor>> sensors, std::vector<bool> plugged,
                     StatsServer& stats, Options options)
    : start_plugged_(std::move(plugged)), stats_(stats), options_(std::move(options)) {
    for (auto& s : sensors) {
        entries_.push_back(Entry{std::move(s), nullptr, {}, {}});
    }
    // A second loop, begun once the vector has its final size: plug_locked() hands the sensor a
    // pointer to the entry's context, which a later reallocation would leave dangling. For the
    // same reason entries must not be added or removed afterwards.
    for (auto& e : entries_) {
        std::string id = e.sensor->id();
        e.context.match_firmware = [this](const std::string& image) {
            return stats_.match_firmware(image);
        };
        e.context.match_partition = [this](const std::string& image) {
            return stats_.match_partition(image);
        };
        // Called by the sensor on its port's thread (world lock held): the unplugging happens
        // on the scheduler's thread.
        auto leave = [this, id](double seconds) {
            // Posted instead of called, since unplug() takes the world lock that the calling
            // thread already holds, and it also destroys the link whose thread is making the call.
            // The seconds become the replug delay; a negative value means the sensor stays away.
            scheduler_.post(0.0, [this, id, seconds] {
                try {
                    unplug(id, seconds, true);
                } catch (const HttpError&) {
                    // unplugged meanwhile by the control API
                }
            });
        };
        e.context.reboot = leave;
        e.context.drop_link = leave;
        e.context.record = [this, id](const Json& event) {
            if (options_.journal)
                options_.journal->add("sensor", "EVENT", "/sensors/" + id, "", event, 0);
        };
    }
}

// Settings that are not present keep the value they had in the options, and a null section changes
// nothing. Unknown keys are ignored.
void Simulator::apply_usb_options(const Json& usb, Options& options) {
    if (usb.is_null()) return;
    if (!usb.is_object()) throw std::invalid_argument("usb must be a map");
    if (usb.contains("d2xx_hides_port")) {
        if (!usb["d2xx_hides_port"].is_boolean())
            throw std::invalid_argument("usb.d2xx_hides_port must be true or false");
        options.d2xx_hides_port = usb["d2xx_hides_port"];
    }
    if (usb.contains("port_names")) {
        const Json& v = usb["port_names"];
        if (!v.is_string() || (v != "pts" && v != "same name" && v != "new name"))
            throw std::invalid_argument(
                "usb.port_names must be \"pts\", \"same name\" or \"new name\"");
        options.port_names = v;
    }
}

Simulator::~Simulator() {
    stop();
}

double Simulator::now() const {
    return wall_now();
}

void Simulator::start() {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < entries_.size(); ++i) {
        // A plugged list shorter than the sensor list is allowed; the sensors beyond its end start
        // unplugged.
        if (i < start_plugged_.size() && start_plugged_[i]) plug_locked(entries_[i]);
    }
    write_registry_locked();
}

void Simulator::stop() {
    // Done before taking the world lock, because the tasks posted by this class take that lock
    // themselves.
    scheduler_.stop();
    std::vector<std::unique_ptr<SensorLink>> dead;
    {
        std::lock_guard lock(mutex_);
        // Makes a second call harmless, such as the destructor's after an explicit stop. The flag
        // also turns later plug and unplug calls into no-ops and keeps the registry file from
        // being written again after its removal below.
        if (stopped_) return;
        stopped_ = true;
        for (auto& e : entries_) {
            if (e.link) dead.push_back(unplug_locked(e));
        }
        std::error_code ec;
        std::filesystem::remove(options_.registry, ec);
    }
    // Destroys the links only now that the lock is released: their threads use the same lock, so
    // waiting for them while holding it could block forever.
    dead.clear();
}

// The reference stays valid after the lock is released, but the entry's link and port name may be
// read or changed only while it is held.
Simulator::Entry& Simulator::entry(const std::string& id) {
    for (auto& e : entries_) {
        if (e.sensor->id() == id) return e;
    }
    throw HttpError(404, "no sensor " + id);
}

// Expects an entry without a link and leaves the registry to the caller, so that start() can plug
// many sensors and write the file once.
void Simulator::plug_locked(Entry& e) {
    // A tenth of the baud, since a serial line commonly spends ten bits on a byte: 115200 baud
    // gives 11520.0. Zero stands for no pacing.
    double rate = options_.pace ? e.sensor->baud() / 10.0 : 0.0;
    try {
        // Creating the link comes first because it can fail; the sensor has not been touched then
        // and the entry still counts as unplugged.
        e.link = std::make_unique<SensorLink>(*e.sensor, mutex_, rate);
    } catch (const std::exception& ex) {
        throw HttpError(500, ex.what());
    }
    // The chip enumerates before the sensor is attached and powered, and the port name comes last
    // because it needs the link's path.
    if (FtdiChip* chip = e.sensor->ftdi()) chip->enumerate();
    e.sensor->attach(e.link.get(), &e.context);
    e.sensor->power_up(now());
    e.port_name = port_name_locked(e);
}

// In "same name" mode the number is the sensor's position in the list, so the third sensor is
// always "ttyKELVO2". In "new name" mode it comes from one counter shared by all sensors, which
// only goes up, so no name is used twice during a run.
std::string Simulator::port_name_locked(Entry& e) {
    if (options_.port_names == "pts") return e.link->path();
    // Names of our own in the world's folder, pointing at the pseudo-terminal: one per sensor
    // ("same name") or a fresh one at every enumeration ("new name").
    std::filesystem::path dir = options_.registry.parent_path() / "dev";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    long number = 0;
    if (options_.port_names == "same name") {
        for (size_t i = 0; i < entries_.size(); ++i)
            if (&entries_[i] == &e) number = static_cast<long>(i);
    } else {
        number = next_alias_++;
    }
    std::filesystem::path alias = dir / ("ttyKELVO" + std::to_string(number));
    std::filesystem::path temporary = dir / (".new-" + std::to_string(number));
    // A symlink cannot be created over an existing name, so a leftover temporary is removed first.
    // Renaming then replaces the alias in one step, and a program opening it finds either the old
    // target or the new one. File system errors are ignored, and the name is returned regardless.
    std::filesystem::remove(temporary, ec);
    std::filesystem::create_symlink(e.link->path(), temporary, ec);
    std::filesystem::rename(temporary, alias, ec);
    return alias.string();
}

// Requires a plugged entry. The caller receives the link and must let it die outside the world
// lock; moving it out leaves a null pointer in the entry, which is what marks the sensor as
// unplugged.
std::unique_ptr<SensorLink> Simulator::unplug_locked(Entry& e) {
    // A D2XX handle does not survive the unplugging, so the chip has to be opened again after it
    // returns.
    if (FtdiChip* chip = e.sensor->ftdi()) chip->d2xx_open = false;
    if (options_.port_names != "pts") {
        std::error_code ec;
        std::filesystem::remove(e.port_name, ec);  // the port's name goes with it
    }
    e.link->detach();
    e.sensor->attach(nullptr, nullptr);
    e.sensor->power_down();
    return std::move(e.link);
}

void Simulator::write_registry_locked() {
    if (stopped_) return;
    Json ports = Json::array();
    for (auto& e : entries_) {
        if (!e.link) continue;
        FtdiChip* chip = e.sensor->ftdi();
        // A sensor held through D2XX is still plugged in, and list() still shows its port; only
        // the registry leaves it out.
        if (chip && chip->d2xx_open && options_.d2xx_hides_port) continue;
        UsbIdentity usb = e.sensor->usb();
        Json port{{"port", e.port_name},
                  {"serial", usb.serial},
                  {"vid", usb.vid},
                  {"pid", usb.pid},
                  {"description", usb.description}};
        if (!usb.ftdi.empty()) port["ftdi"] = usb.ftdi;
        port["id"] = e.sensor->id();
        port["generation"] = e.sensor->generation();
        ports.push_back(port);
    }
    Json registry{{"control", options_.control_url}, {"ports", ports}};
    write_file_atomic(options_.registry, registry.dump(2) + "\n");
}

Json Simulator::list() {
    std::lock_guard lock(mutex_);
    Json out = Json::array();
    for (auto& e : entries_) {
        UsbIdentity usb = e.sensor->usb();
        Json item{{"id", e.sensor->id()},
                  {"generation", e.sensor->generation()},
                  {"plugged", e.link != nullptr},
                  {"port", e.link ? Json(e.port_name) : Json(nullptr)},
                  {"usb_serial", usb.serial}};
        if (!usb.ftdi.empty()) item["ftdi"] = usb.ftdi;
        out.push_back(item);
    }
    return out;
}

Json Simulator::inspect(const std::string& id) {
    std::lock_guard lock(mutex_);
    Entry& e = entry(id);
    Json out = e.sensor->inspect(now());
    Json heard = e.sensor->heard();
    // Only the newest 200 entries are returned: with 250 heard, the first 50 are erased from this
    // copy. heard() gives access by starting point instead.
    if (heard.size() > 200) heard.erase(heard.begin(), heard.end() - 200);
    out["heard"] = heard;
    out["events"] = e.sensor->events();
    out["aimed_faults"] = e.sensor->aimed_faults();
    out["timing"] = e.sensor->timing().to_json();
    out["plugged"] = e.link != nullptr;
    out["port"] = e.link ? Json(e.port_name) : Json(nullptr);
    // The pseudo-terminal's own path, which differs from "port" when the registry uses aliases.
    if (e.link) out["pty"] = e.link->path();
    UsbIdentity usb = e.sensor->usb();
    out["usb"] = Json{{"serial", usb.serial},
                      {"vid", usb.vid},
                      {"pid", usb.pid},
                      {"description", usb.description}};
    return out;
}

Json Simulator::heard(const std::string& id, long since) {
    std::lock_guard lock(mutex_);
    return entry(id).sensor->heard(since);
}

Json Simulator::memory(const std::string& id) {
    std::lock_guard lock(mutex_);
    return entry(id).sensor->memory();
}

void Simulator::set_memory(const std::string& id, const Json& definition) {
    std::lock_guard lock(mutex_);
    // The sensor reports bad definitions as std::invalid_argument; they are turned into a 400 here
    // so that API callers only have to handle HttpError.
    try {
        entry(id).sensor->set_memory(definition, now());
    } catch (const std::invalid_argument& e) {
        throw HttpError(400, e.what());
    }
}

void Simulator::patch_status(const std::string& id, const Json& values) {
    std::lock_guard lock(mutex_);
    try {
        entry(id).sensor->patch_status(values);
    } catch (const std::invalid_argument& e) {
        throw HttpError(400, e.what());
    }
}

void Simulator::plug(const std::string& id) {
    std::lock_guard lock(mutex_);
    // A delayed replug can come due while the simulator is shutting down, and it must not create a
    // link that stop() would no longer collect.
    if (stopped_) return;
    Entry& e = entry(id);
    if (e.link) throw HttpError(409, "sensor " + id + " is plugged in already");
    plug_locked(e);
    write_registry_locked();
}

// Works in three steps: take the link out and update the registry under the lock, drain and
// destroy the link without it, then schedule the return. The old link is therefore gone before a
// replug from here can create a new one. A delay of 0 replugs as soon as the scheduler runs the
// task, and a negative one never does.
void Simulator::unplug(const std::string& id, double replug_after, bool drain) {
    std::unique_ptr<SensorLink> dead;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        Entry& e = entry(id);
        if (!e.link) throw HttpError(409, "sensor " + id + " is not plugged in");
        dead = unplug_locked(e);
        write_registry_locked();
    }
    if (drain) dead->drain(2.0);
    dead.reset();  // ends the port's thread outside the world lock
    if (replug_after >= 0) {
        scheduler_.post(replug_after, [this, id] {
            try {
                plug(id);
            } catch (const HttpError&) {
                // plugged in again meanwhile by the control API
            }
        });
    }
}

// Restarts the sensor without touching its link, so the port, its name and the registry entry stay
// as they are, unlike a reboot that goes through unplug().
void Simulator::reset(const std::string& id) {
    std::lock_guard lock(mutex_);
    Entry& e = entry(id);
    if (!e.link) throw HttpError(409, "sensor " + id + " is not plugged in");
    if (auto* f = dynamic_cast<FtdiSensor*>(e.sensor.get())) {
        f->restart(now());
    } else {
        e.sensor->power_down();
        e.sensor->power_up(now());
    }
}

void Simulator::add_fault(const std::string& id, const Json& request) {
    std::lock_guard lock(mutex_);
    try {
        entry(id).sensor->apply_fault(request);
    } catch (const std::invalid_argument& e) {
        throw HttpError(400, e.what());
    }
}

void Simulator::clear_faults(const std::string& id) {
    std::lock_guard lock(mutex_);
    entry(id).sensor->clear_faults();
}

// Finds plugged sensors only and returns null instead of throwing, so that ftdi_operation() can
// record the failed attempt. If two chips carry the same serial, the first in the list is used.
Simulator::Entry* Simulator::ftdi_entry(const std::string& serial) {
    for (auto& e : entries_) {
        FtdiChip* chip = e.sensor->ftdi();
        if (chip && e.link && chip->serial() == serial) return &e;
    }
    return nullptr;
}

Json Simulator::ftdi_devices() {
    std::lock_guard lock(mutex_);
    Json devices = Json::array();
    for (auto& e : entries_) {
        FtdiChip* chip = e.sensor->ftdi();
        if (chip && e.link) devices.push_back(chip->serial());
    }
    return Json{{"devices", devices}};
}

namespace {

// Takes JSON integers only, so 5.0 and "5" are refused like a missing member. Both limits are
// inclusive: a mask of 256 against 0 to 255 answers 400 with "mask must be 0 to 255".
long int_member(const Json& body, const char* name, long low, long high) {
    if (!body.is_object() || !body.contains(name) || !body[name].is_number_integer())
        throw HttpError(400, std::string("body needs the integer ") + name);
    long v = body[name].get<long>();
    if (v < low || v > high)
        throw HttpError(400, std::string(name) + " must be " + std::to_string(low) + " to " +
                                 std::to_string(high));
    return v;
}

}  // namespace

// Wraps the actual operation with what must happen around it: the registry update and journal
// entry under the lock, then the error or the re-enumeration once it is released. An unknown
// operation name is refused beforehand and leaves no journal entry.
Json Simulator::ftdi_operation(const std::string& serial, const std::string& op, const Json& body) {
    static const std::vector<std::string> ops = {"open",       "status", "baud",    "bitmode",
                                                 "getbitmode", "readee", "writeee", "purge",
                                                 "cycle",      "close"};
    if (std::find(ops.begin(), ops.end(), op) == ops.end())
        throw HttpError(404, "no FTDI operation " + op);
    std::string cycle_id;
    Json result = Json::object();
    std::string sensor_id;
    int status = 200;
    std::string error;
    {
        std::lock_guard lock(mutex_);
        Entry* e = ftdi_entry(serial);
        bool registry_changed = false;
        try {
            if (!e) throw HttpError(404, "no FTDI device " + serial + " attached");
            sensor_id = e->sensor->id();
            result = ftdi_operation_locked(*e, op, body, cycle_id, registry_changed);
        } catch (const HttpError& ex) {
            status = ex.status;
            error = ex.what();
        }
        if (registry_changed) write_registry_locked();
        if (options_.journal) {
            // Every chip operation with its time, so that pulses and sequences can be checked.
            Json extra{{"ftdi", serial}};
            if (!sensor_id.empty()) extra["sensor"] = sensor_id;
            if (!error.empty()) extra["error"] = error;
            // The line states are read after the operation, so they show its outcome; for a
            // refused bitmode they show the unchanged state. The entry is null when no chip has
            // this serial.
            if (op == "bitmode" && e) {
                FtdiChip& chip = *e->sensor->ftdi();
                extra["reset_asserted"] = chip.reset_asserted();
                extra["wifi_boot"] = chip.wifi_boot();
            }
            if (result.contains("value")) extra["value"] = result["value"];
            options_.journal->add("ftdi", "POST", "/ftdi/" + serial + "/" + op, "", body, status,
                                  extra);
        }
    }
    if (!error.empty()) throw HttpError(status, error);
    if (!cycle_id.empty()) {
        // The chip leaves the bus and enumerates again, under the serial in its EEPROM.
        try {
            // Called outside the block above because unplug() locks the same non-recursive mutex.
            // The sensor returns after half a second.
            unplug(cycle_id, 0.5);
        } catch (const HttpError&) {
            // unplugged meanwhile
        }
    }
    return result;
}

// Requires a plugged entry with a chip, as ftdi_entry() delivers. It reports follow-up work
// through the two reference parameters instead of doing it, since unplugging cannot happen under
// the lock. Only the reading operations put a "value" in the result.
Json Simulator::ftdi_operation_locked(Entry& e, const std::string& op, const Json& body,
                                      std::string& cycle_id, bool& registry_changed) {
    FtdiChip& chip = *e.sensor->ftdi();
    Json result = Json::object();
    if (op == "open") {
        // One path at a time: a chip held through D2XX, or whose system port is open, is busy.
        if (chip.d2xx_open) {
            e.sensor->note_event("FTDI device busy: open through D2XX already");
            throw HttpError(409, "FTDI device busy: open through D2XX already");
        }
        if (e.link->opened_elsewhere()) {
            e.sensor->note_event("FTDI device busy: its system port is open");
            throw HttpError(409, "FTDI device busy: its system port is open");
        }
        chip.d2xx_open = true;
        // Each open starts without a baud rate, so one set by an earlier holder does not carry
        // over.
        chip.baud = 0;
        // Opening changes the visible ports only when held chips are hidden; otherwise the rewrite
        // is skipped.
        registry_changed = options_.d2xx_hides_port;
        return result;
    }
    // Everything but "open" needs a held chip, including "close", so closing twice answers 409.
    if (!chip.d2xx_open) throw HttpError(409, "FTDI device " + chip.serial() + " is not open");
    if (op == "close") {
        chip.d2xx_open = false;
        registry_changed = options_.d2xx_hides_port;
    } else if (op == "baud") {
        chip.baud = static_cast<int>(int_member(body, "baud", 1, 12000000));
    } else if (op == "bitmode") {
        // Both numbers are validated before the chip is touched, so a refused request leaves its
        // pins as they were.
        int mask = static_cast<int>(int_member(body, "mask", 0, 255));
        int mode = static_cast<int>(int_member(body, "mode", 0, 255));
        if (mode != 0 && mode != 32) throw HttpError(400, "mode must be 32 (CBUS bit-bang) or 0");
        bool was_reset = chip.reset_asserted();
        chip.set_bitmode(mask, mode);
        // The sensor is told about changes of the reset line only: setting the same pins twice
        // passes on one assertion, and the release is passed on once when the line lets go.
        if (chip.reset_asserted() != was_reset) {
            if (auto* f = dynamic_cast<FtdiSensor*>(e.sensor.get()))
                f->reset_line(chip.reset_asserted(), now());
        }
    } else if (op == "getbitmode") {
        result["value"] = chip.pin_levels();
    } else if (op == "readee") {
        result["value"] = chip.read_ee(static_cast<int>(int_member(body, "address", 0, 127)));
    } else if (op == "writeee") {
        int address = static_cast<int>(int_member(body, "address", 0, 127));
        auto value = static_cast<std::uint16_t>(int_member(body, "value", 0, 65535));
        // An armed fault swallows the write while the caller still gets a normal answer, so the
        // failure shows only when the word is read back.
        if (!e.sensor->take_eeprom_write_fault(address))
            chip.write_ee(address, value);  // a failed write leaves the word as it was
    } else if (op == "purge") {
        e.link->purge();
    } else if (op == "cycle") {
        // Only names the sensor for the caller to unplug. The registry flag stays unset because
        // unplug() rewrites the file itself.
        chip.d2xx_open = false;
        cycle_id = e.sensor->id();
    }
    return result;
}

}  // namespace kelvo::sim
