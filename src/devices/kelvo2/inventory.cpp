// The factory inventory of the second-generation state machine: the FTDI chip's identity
// (inventory1, inventory3) and the sensor's serial number from the serial-number service
// (inventory2). Every state does nothing outside an inventory build.
#include <algorithm>
#include <cctype>
#include <regex>
#include <stdexcept>

#include "cloud/device_registration.h"
#include "core/build_config.h"
#include "core/text_helpers.h"
#include "core/wait.h"
#include "devices/kelvo2/fsm_reader.h"
#include "devices/kelvo2/replies.h"
#include "devices/shared/reply_text.h"
#include "devices/shared/work_helpers.h"
#include "engine/link_errors.h"
#include "engine/permit.h"
#include "engine/semaphores.h"

namespace kelvo::kelvo2 {
namespace {

// One row per sensor kind. product and stepping are passed to getserial in _inventory2, and
// ftdiprefix starts the serial written to the FTDI chip in _inventory3.
struct InventoryKind {
    const char* name;
    int product;
    const char* stepping;
    const char* ftdiprefix;
};

// Names must stay in lower case, because inventory_kind lowers only the text it looks up. Each
// prefix must also match final_identity in _inventory3, or a finished chip would be programmed
// again on a later run.
constexpr InventoryKind kInventoryKinds[] = {
    {"kelvo1p", 5, "K1P_1", "zqkp"},
    {"kelvo2", 3, "K2_1", "zqk2"},
    {"kelvo2p", 16, "K2P_1", "zqkq"},
};

// The pointer leads into the constant table, so nobody owns or frees it. Null means the value was
// no string or matched no name.
const InventoryKind* inventory_kind(const Json& name) {
    if (!name.is_string()) return nullptr;
    const std::string lower = lower_text(name.get<std::string>());
    for (const InventoryKind& kind : kInventoryKinds)
        if (lower == kind.name) return &kind;
    return nullptr;
}

// Ten digits is the length of 4294967295, the largest 32-bit number; only the length is limited
// here, not the value. The unsigned char parameter keeps isdigit defined for bytes above 127.
bool is_decimal(const std::string& text) {
    return !text.empty() && text.size() <= 10 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

void FsmReader::program_ftdi_identity(const std::string& ftdiserial) {
    // One D2XX context for the whole sequence; every word is read back as it is written.
    auto context = ser->ftd2xxcontext();
    ser->writeEEPromDefault();
    ser->setCbusPinMode();
    ser->writeSerial(ftdiserial);
    // The checksum covers the words written before it, so it has to follow the last of them.
    ser->updateEEPromCheckSum();
    // The chip reports its EEPROM identity when it enumerates, so the host sees the new serial
    // only after this cycle.
    ser->cyclePort();
}

// Gives a chip without a known serial the temporary prefix "zqkx". The pattern here accepts the x
// and the one in _inventory3 does not, so a chip left as zqkx is passed over here and still gets
// its final prefix there. portid is const and keeps the old identity for the rest of the run.
Edge FsmReader::_inventory1() {
    if (!buildconfig().inventorymode) return "next";
    static const std::regex programmed(R"(zqk([12pxq])\w\w\w\w\w)", std::regex::icase);
    if (std::regex_search(portid, programmed)) return "next";
    set_status("FTDI Prog 1");
    const std::string ftdiserial = "zqkx" + SerialFTD2xx::hc(5);
    info("FTDI write " + commport + " -> " + ftdiserial);
    program_ftdi_identity(ftdiserial);
    return "next";
}

// Fetches a serial number, programs it and believes it only once the sensor reports it back. The
// result reaches fsmdic and the row after that check, so both keep the old serial when it fails.
Edge FsmReader::_inventory2() {
    const BuildConfig& config = buildconfig();
    if (!config.inventorymode || !config.inventorydevice) return "next";
    const std::string serial = fsmdic.value("serial", "");
    // Only these two values count as having no serial: 4294967295, which is all 32 bits set, and
    // 0. A missing serial or any other number is left alone.
    if (serial != "4294967295" && serial != "0") return "next";
    info("New serial required!");
    const InventoryKind* kind = inventory_kind(*config.inventorydevice);
    // Looked up before the permit and the fetch, so an unknown device name does not use up a
    // serial number.
    if (!kind) {
        error("Unknown inventory device");
        return "next";
    }

    // The permit stays in scope through the fetch, the write and the read-back. The wait callback
    // stops the spinner, which is why it is started again afterwards.
    Permit permit = take_permit(KelvoSyncerSetSerialSemaphore(),
                                {.on_wait =
                                     [this] {
                                         set_progress(1.0);
                                         set_status("Serial Write Wait");
                                         stop_progressspinner();
                                     },
                                 .isstillpluggedin = [this] { return isstillpluggedin(); }});
    if (!permit) return "unplugged";
    start_progressspinner();

    info(std::string("Fetching serial for: ") + *config.inventorydevice);
    std::string newserial;
    try {
        const Json fetched = getserial(kind->product, kind->stepping);
        // It goes into a sensor command: decimal digits and nothing else.
        newserial = fetched.is_string()            ? fetched.get<std::string>()
                    : fetched.is_number_unsigned() ? fetched.dump()
                                                   : std::string();
        // A negative number, a fraction or any other JSON type became the empty string above, so
        // it is refused here as well.
        if (!is_decimal(newserial)) {
            // With the replace handler, invalid UTF-8 in the answer cannot make dump throw an
            // exception that the catch below would not take.
            warn("the serial-number service sent " +
                 fetched.dump(-1, ' ', true, Json::error_handler_t::replace) +
                 ", not a serial number");
            // A malformed answer takes the same way out as a failed fetch: the retry status and
            // "stall".
            throw GetSerialError();
        }
    } catch (const GetSerialError&) {
        set_status("Serial fail please retry");
        return "stall";
    }

    try {
        info("Got serial:" + newserial);
        info("Programming serial:" + newserial);
        wake(5);
        try {
            command("\nserial" + newserial + "\n", "[@>]serial" + newserial, "(Reboot)|(-ok-)",
                    timing.serialtimeoutcmd, 1);
        } catch (const std::exception& e) {
            pass_link_loss(e);  // the sensor may restart before it finishes its reply
        }
        // The exchange can fail without the sensor saying so: only the serial it reports
        // now counts, else the fetched serial would be lost on a sensor that kept its old one.
        sleep_seconds(1.5);
        std::optional<std::string> reported;
        // Up to three readings, ending with the first reply that parses. Only an exception brings
        // the extra second of waiting.
        for (int attempt = 0; attempt < 3 && !reported; ++attempt) {
            try {
                wake(3);
                const auto ver = parse_ver_reply(
                    command("ver\n", "[<@]ver", "-ok-", timing.serialtimeoutcmd, 1));
                if (ver) reported = ver->serial;
            } catch (const std::exception& e) {
                pass_link_loss(e);
                sleep_seconds(1);
            }
        }
        // An empty optional differs from every string, so three readings without an answer fail
        // here too.
        if (reported != newserial)
            throw std::runtime_error("the sensor reports serial " + reported.value_or("none") +
                                     " after programming " + newserial);
        set_progress_update();
        fsmdic["serial"] = newserial;
        row.set_serial(newserial);
    } catch (const std::exception& e) {
        pass_link_loss(e);
        error(std::string("Serial Prog Fail: ") + e.what());
        set_status("Serial Prog Fail");
        return "stall";
    }
    return "next";
}

// Writes the final prefix once the product is known: product "kelvo2p" gives a serial starting
// with "zqkq". A product outside the table keeps its present FTDI serial and the road goes on.
Edge FsmReader::_inventory3() {
    if (!buildconfig().inventorymode) return "next";
    static const std::regex final_identity(R"(zqk([12pq])\w\w\w\w\w)", std::regex::icase);
    if (std::regex_search(portid, final_identity)) return "next";
    set_status("FTDI Prog 2");
    const InventoryKind* kind = inventory_kind(fsmdic.value("product", Json()));
    if (!kind) {
        warn("product " + fsmdic.value("product", Json()).dump() + " has no FTDI serial prefix");
        return "next";
    }
    const std::string ftdiserial = kind->ftdiprefix + SerialFTD2xx::hc(5);
    info("FTDI write " + commport + " -> " + ftdiserial);
    program_ftdi_identity(ftdiserial);
    return "next";
}

}  // namespace kelvo::kelvo2
