/*
 * Holds the table of sensor faults and turns JSON requests into fault settings by looking up their
 * kind in it. is_aimed_request has to be asked first: its answer decides whether read_aimed_fault
 * builds a new AimedFault or read_standing_fault changes the Faults passed in. An entry's function
 * pointers and its hits say which of the two paths a kind supports, so kinds need no branches of
 * their own, apart from the EEPROM aim. Nothing but the table is kept between calls.
 */
#include "fault_kinds.h"

#include <algorithm>
#include <stdexcept>

#include "request_members.h"
#include "sensor.h"

namespace kelvo::sim {
namespace {

// Shared by silence, wrong_crc and unplug. The "at" of an aimed request has to equal one of these
// words exactly.
const std::vector<std::string> kTransfers = {"dump", "ota", "mga", "page", "chunk"};

// Takes the list by value, so kTransfers stays as it is and the entry gets a longer copy.
std::vector<std::string> with(std::vector<std::string> places, const std::string& more) {
    places.push_back(more);
    return places;
}

void read_replug(const Json& request, AimedFault& f) {
    f.replug_after = bounded_number(request, "replug_after", -1.0, -1.0, 3600.0);
}

}  // namespace

// Built on the first call and never changed afterwards, so the pointers find_fault_kind hands out
// stay valid. For example, slow has a standing reader and no hits, unplug has hits and no standing
// reader, and silence has both.
const std::vector<FaultKind>& fault_kinds() {
    // clang-format off
    static const std::vector<FaultKind> kinds = {
    //   kind            standing request                                                      aimed at                        aimed request
        {"silence",      [](const Json& r, Faults& f) { f.silence = r.value("on", true); },  with(kTransfers, "after"),      nullptr},
        {"slow",         [](const Json& r, Faults& f) { f.slow = bounded_number(r, "delay", 1.0, 0.0, 600.0); }, {},                nullptr},
        {"garbage",      [](const Json& r, Faults& f) {
                             f.garbage_replies = bounded_number(r, "replies", 1, 0, 1000000);
                             f.garbage_bytes = bounded_number<size_t>(r, "bytes", 16, 1, 65536); },   {},                             nullptr},
        {"corrupt",      [](const Json& r, Faults& f) {
                             f.corrupt_replies = bounded_number(r, "replies", 1, 0, 1000000);
                             f.corrupt_every = bounded_number<size_t>(r, "every", 97, 1, 1000000);
                             f.corrupt_letters = r.value("letters", false); },                {},                             nullptr},
        {"wrong_crc",    [](const Json& r, Faults& f) { f.wrong_crc = bounded_number(r, "count", 1, 0, 1000000); }, kTransfers,     nullptr},
        {"endless",      [](const Json& r, Faults& f) { f.endless = r.value("on", true); },  {},                             nullptr},
        {"drop_link",    [](const Json& r, Faults& f) {
                             f.drop_after = bounded_number(r, "after_bytes", 0L, 0L, 1L << 40);
                             f.replug_after = bounded_number(r, "replug_after", -1.0, -1.0, 3600.0); }, {},                           nullptr},
        {"unplug",       nullptr,                                                              with(kTransfers, "after"),      read_replug},
        {"bad_length",   nullptr,                                                              {"dump"},                       [](const Json& r, AimedFault& f) { f.length = bounded_number(r, "length", -1L, 0L, 65535L); }},
        {"stray_line",   nullptr,                                                              {"before"},                     [](const Json& r, AimedFault& f) {
                             // Checked by hand so that a number or list here ends in the
                             // std::invalid_argument callers expect, not in an error of the JSON
                             // library.
                             if (r.contains("text") && !r["text"].is_string()) throw std::invalid_argument("text must be a text");
                             f.text = r.value("text", std::string());
                             if (f.text.empty()) f.text = "BLE | adv"; }},
        {"empty_ack",    nullptr,                                                              {"before"},                     nullptr},
        // The FTDI chip's EEPROM: aimed at a word address, not at a moment of a conversation.
        {"eeprom_write", nullptr,                                                              {"eeprom"},                     nullptr},
    };
    // clang-format on
    return kinds;
}

const FaultKind* find_fault_kind(const std::string& kind) {
    for (const auto& k : fault_kinds())
        if (kind == k.kind) return &k;
    return nullptr;
}

bool is_aimed_request(const Json& request) {
    if (request.contains("at") || request.contains("after") || request.contains("before"))
        return true;
    // Without an aim the kind decides: a bare unplug counts as aimed and is then refused by
    // read_aimed_fault for lack of an aim. An unknown kind gives false, so read_standing_fault is
    // the one to report it.
    const FaultKind* k = find_fault_kind(request["kind"].get<std::string>());
    return k && !k->read_standing;
}

AimedFault read_aimed_fault(const Json& request) {
    AimedFault f;
    f.kind = request["kind"];
    const FaultKind* k = find_fault_kind(f.kind);
    if (!k || k->hits.empty()) throw std::invalid_argument("fault " + f.kind + " cannot be aimed");
    f.count = bounded_number(request, "count", 1, 1, 1000000);
    // This kind returns early: its aim is the address alone, so the check for exactly one of at,
    // after and before must not run on it.
    if (k->hits == std::vector<std::string>{"eeprom"}) {
        // {"kind": "eeprom_write", "address": A (any when left out), "count": n}
        f.at = "eeprom";
        // -1 lies outside the accepted range of 0 to 127, so it can mark an address that was left
        // out.
        f.index = bounded_number(request, "address", -1L, 0L, 127L);
        return f;
    }
    f.at = nonempty_text(request, "at");
    f.after = nonempty_text(request, "after");
    f.before = nonempty_text(request, "before");
    f.index = bounded_number(request, "index", -1L, 0L, 1L << 30);
    int aims = !f.at.empty() + !f.after.empty() + !f.before.empty();
    if (aims != 1) throw std::invalid_argument("an aimed fault needs one of at, after, before");
    // For "at" the place itself is looked up in hits, for the other two the word "after" or
    // "before". So bad_length with an "after" fails with "bad_length is aimed at dump, not after".
    const std::string aim = !f.at.empty() ? f.at : !f.after.empty() ? "after" : "before";
    if (std::find(k->hits.begin(), k->hits.end(), aim) == k->hits.end()) {
        std::string where;
        for (const auto& h : k->hits) where += (where.empty() ? "" : ", ") + h;
        throw std::invalid_argument(f.kind + " is aimed at " + where + ", not " + aim);
    }
    if (k->read_aimed) k->read_aimed(request, f);
    return f;
}

// Call it only when is_aimed_request gave false: that ensures a known kind has a read_standing to
// call.
void read_standing_fault(const Json& request, Faults& faults) {
    std::string kind = request["kind"];
    const FaultKind* k = find_fault_kind(kind);
    if (!k) throw std::invalid_argument("unknown fault kind " + kind);
    k->read_standing(request, faults);
}

}  // namespace kelvo::sim
