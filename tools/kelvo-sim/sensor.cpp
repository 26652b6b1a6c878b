/*
 * Simulates the sensor's end of a serial link and disturbs the traffic according to configured
 * faults and timing. Incoming bytes pass through input(), which may swallow or garble them before
 * the line assembler sees them; replies leave through send(), which applies corruption, garbage,
 * rate garbling and delay in that order. Standing faults live in faults_, while aimed faults wait
 * in aimed_ until a matching place or command uses them up. Log entries and events take their time
 * from now_, which input() refreshes.
 */
#include "sensor.h"

#include <cstdio>
#include <random>
#include <stdexcept>

#include "fault_kinds.h"
#include "request_members.h"

namespace kelvo::sim {

Json Faults::to_json() const {
    return Json{{"silence", silence},
                {"slow", slow},
                {"garbage_replies", garbage_replies},
                {"garbage_bytes", garbage_bytes},
                {"corrupt_replies", corrupt_replies},
                {"corrupt_every", corrupt_every},
                {"corrupt_letters", corrupt_letters},
                {"wrong_crc", wrong_crc},
                {"endless", endless},
                {"drop_after", drop_after},
                {"replug_after", replug_after}};
}

Json AimedFault::to_json() const {
    // Kind and count are always present; the other members appear only when set, an empty string
    // or a negative number meaning unset.
    Json out{{"kind", kind}, {"count", count}};
    if (!at.empty()) out["at"] = at;
    if (index >= 0) out["index"] = index;
    if (!after.empty()) out["after"] = after;
    if (!before.empty()) out["before"] = before;
    if (replug_after >= 0) out["replug_after"] = replug_after;
    if (length >= 0) out["length"] = length;
    if (!text.empty()) out["text"] = text;
    return out;
}

namespace {

// The first word of a command line: "db100" → "db", "serial123" → "serial".
std::string command_word(const std::string& line) {
    // Digits and spaces both end the word, so a line that starts with either gives an empty word.
    size_t end = line.find_first_of("0123456789 ");
    return end == std::string::npos ? line : line.substr(0, end);
}

}  // namespace

void Faults::apply(const Json& request) {
    if (!request.is_object() || !request.contains("kind") || !request["kind"].is_string())
        throw std::invalid_argument("a fault needs a kind");
    read_standing_fault(request, *this);
}

Json DeviceTiming::to_json() const {
    return Json{{"boot", boot},           {"min_reset_pulse", min_reset_pulse},
                {"char_gap", char_gap},   {"pacing", pacing},
                {"latency", latency},     {"page_write", page_write},
                {"ota_write", ota_write}, {"mga_forward", mga_forward}};
}

// Members not named keep their value. They are applied one by one, so those handled before a throw
// stay changed.
void DeviceTiming::apply(const Json& definition) {
    if (!definition.is_object()) throw std::invalid_argument("timing must be a map");
    for (auto it = definition.begin(); it != definition.end(); ++it) {
        const std::string& k = it.key();
        if (k == "pacing") {
            if (!it.value().is_string())
                throw std::invalid_argument("pacing must be record, refuse or off");
            pacing = it.value();
            if (pacing != "record" && pacing != "refuse" && pacing != "off")
                throw std::invalid_argument("pacing must be record, refuse or off");
            continue;
        }
        double* field = k == "boot"              ? &boot
                        : k == "min_reset_pulse" ? &min_reset_pulse
                        : k == "char_gap"        ? &char_gap
                        : k == "latency"         ? &latency
                        : k == "page_write"      ? &page_write
                        : k == "ota_write"       ? &ota_write
                        : k == "mga_forward"     ? &mga_forward
                                                 : nullptr;
        if (!field) throw std::invalid_argument("unknown timing " + k);
        *field = bounded_number(definition, k.c_str(), 0.0, 0.0, 60.0);
    }
}

void Sensor::configure(const Json& definition) {
    if (definition.contains("timing")) timing_.apply(definition["timing"]);
    // Applied after the timing map, so a top-level pacing wins over one given inside it.
    if (definition.contains("pacing")) timing_.apply(Json{{"pacing", definition["pacing"]}});
}

// Aimed requests queue up beside each other in aimed_; any other request changes the standing
// faults and restarts the byte count that drop_after is measured against.
void Sensor::apply_fault(const Json& request) {
    if (request.is_object() && request.contains("kind") && request["kind"].is_string() &&
        is_aimed_request(request)) {
        aimed_.push_back(read_aimed_fault(request));
        return;
    }
    faults_.apply(request);
    downloaded_ = 0;
}

Json Sensor::aimed_faults() const {
    Json out = Json::array();
    for (const auto& f : aimed_) out.push_back(f.to_json());
    return out;
}

// The oldest matching entry wins. A fault with a negative index fits any index, and one with count
// 2 fires on two matches before it is erased.
std::optional<AimedFault> Sensor::take_aimed(const std::string& kind, const std::string& where,
                                             long index) {
    for (auto it = aimed_.begin(); it != aimed_.end(); ++it) {
        if (it->kind != kind || it->at != where) continue;
        if (it->index >= 0 && it->index != index) continue;
        // Copied before the count goes down, because the entry may be erased on the next line; the
        // event therefore shows the count with this use still included.
        AimedFault f = *it;
        if (--it->count <= 0) aimed_.erase(it);
        record_event("fault", Json{{"fault", f.to_json()}, {"index", index}});
        return f;
    }
    return std::nullopt;
}

std::optional<AimedFault> Sensor::take_command_fault(const std::string& kind,
                                                     const std::string& when,
                                                     const std::string& command) {
    // An aim may name the bare word or the full line: for "db100" both "db" and "db100" match, but
    // "db50" does not.
    std::string word = command_word(command);
    for (auto it = aimed_.begin(); it != aimed_.end(); ++it) {
        if (it->kind != kind) continue;
        const std::string& aim = when == "after" ? it->after : it->before;
        // An entry with no aim on the requested side is passed over, not treated as matching every
        // command.
        if (aim.empty() || (aim != word && aim != command)) continue;
        AimedFault f = *it;
        if (--it->count <= 0) aimed_.erase(it);
        record_event("fault", Json{{"fault", f.to_json()}, {"command", command}});
        return f;
    }
    return std::nullopt;
}

void Sensor::unplug_after(const std::string& command) {
    if (auto f = take_command_fault("unplug", "after", command)) drop_link_now(f->replug_after);
    if (take_command_fault("silence", "after", command)) faults_.silence = true;
}

void Sensor::before_reply(const std::string& command) {
    // Both extras go through send(), so they are subject to the standing faults as well, and the
    // first one sent uses up next_delay_.
    if (auto f = take_command_fault("stray_line", "before", command)) send(f->text + "\r\n");
    if (take_command_fault("empty_ack", "before", command)) send("\r\n");
}

void Sensor::drop_link_now(double replug) {
    output_ = nullptr;  // nothing more leaves the sensor on this link
    // Makes the cut happen once: a later link starts without a byte limit and with a count of
    // zero.
    faults_.drop_after = -1;
    downloaded_ = 0;
    if (context_ && context_->drop_link) context_->drop_link(replug);
}

void Sensor::input(const std::string& bytes, double now) {
    // Set before the silence check, so that time moves on for later events even while input is
    // being ignored.
    now_ = now;
    if (faults_.silence) return;
    if (rate_mismatch()) {
        // Characters sent at another rate arrive as different characters (and no newline).
        std::string heard = garble(bytes);
        assembler_.feed(heard, now);
        heard_.push_back(Json{{"seq", ++heard_seq_},
                              {"time", now},
                              {"line", "[" + std::to_string(bytes.size()) + " bytes at " +
                                           std::to_string(line_rate_) + " baud]"}});
        if (heard_.size() > 5000) heard_.pop_front();
        return;
    }
    assembler_.feed(bytes, now);
}

std::string Sensor::garble(const std::string& bytes) {
    // What a UART sampling at the wrong rate makes of the bytes: others, never a line end.
    std::string out = bytes;
    for (char& c : out) {
        unsigned char b = static_cast<unsigned char>(c);
        // A fixed mapping, so the same input garbles the same way each time: 'A' (65) gives 65 *
        // 37 + 91 = 2496, low byte 0xc0, and the XOR turns that into 0x65, 'e'.
        b = static_cast<unsigned char>((b * 37u + 0x5b) ^ 0xa5);
        if (b == '\n' || b == '\r') b = 0xfe;
        c = static_cast<char>(b);
    }
    return out;
}

void Sensor::power_down() {
    assembler_.reset();
}

namespace {

// A line as the logs show it: printable characters as they are, other bytes as \xNN (a line
// heard at the wrong rate is not text).
std::string printable(const std::string& text) {
    std::string out;
    // Taken as unsigned so that bytes from 0x80 up format as two hex digits instead of being
    // sign-extended where char is signed.
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

}  // namespace

void Sensor::note_heard(const std::string& what) {
    std::string line = printable(what);
    size_t sep = line.find("::");
    // For a line starting with wifiaddap, whatever follows the first "::" is masked before the
    // line enters heard_: "wifiaddapnet::abc" is kept as "wifiaddapnet::***".
    if (line.rfind("wifiaddap", 0) == 0 && sep != std::string::npos)
        line = line.substr(0, sep + 2) + "***";
    const auto& t = assembler_.timing();
    Json entry{{"seq", ++heard_seq_}, {"time", now_},     {"line", line},
               {"chars", t.chars},    {"reads", t.reads}, {"span", t.end - t.start}};
    // Must be worked out before last_heard_end_ moves on. If the previous line ended at 10.0 and
    // this one starts at 10.25, gap_before is 0.25; a line without timed characters neither gets a
    // gap nor moves the mark.
    if (last_heard_end_ > 0 && t.chars > 0) entry["gap_before"] = t.start - last_heard_end_;
    if (t.chars > 0) last_heard_end_ = t.end;
    heard_.push_back(std::move(entry));
    if (heard_.size() > 5000) heard_.pop_front();
}

Json Sensor::heard(long since) const {
    Json out = Json::array();
    for (const auto& e : heard_) {
        // Strictly greater, so a caller passing the last seq it has seen gets only newer entries.
        // Entries pushed out by the 5000 limit are gone, which shows as a jump in seq.
        if (e["seq"].get<long>() > since) out.push_back(e);
    }
    return out;
}

// Detail members are merged into the event's top level, so one named "sensor", "time" or "event"
// would replace the standard value. Only top-level strings are made printable; nested objects are
// copied as they are.
void Sensor::record_event(const std::string& what, Json detail) {
    Json event{{"sensor", id_}, {"time", now_}, {"event", what}};
    for (auto it = detail.begin(); it != detail.end(); ++it)
        event[it.key()] = it.value().is_string() ? Json(printable(it.value())) : it.value();
    events_.push_back(event);
    if (events_.size() > 1000) events_.pop_front();
    if (context_ && context_->record) context_->record(event);
}

Json Sensor::events() const {
    Json out = Json::array();
    for (const auto& e : events_) out.push_back(e);
    return out;
}

void Sensor::send(const std::string& bytes) {
    // Leaving here consumes nothing: the fault counters and next_delay_ stay as they were for the
    // next reply that goes out.
    if (!output_ || faults_.silence || bytes.empty()) return;
    std::string out = bytes;
    if (faults_.corrupt_replies > 0) {
        --faults_.corrupt_replies;
        // With corrupt_every 3 the bytes at offsets 2, 5, 8 and so on change. A reply shorter than
        // that goes out intact yet still uses up one of corrupt_replies.
        for (size_t i = faults_.corrupt_every - 1; i < out.size(); i += faults_.corrupt_every) {
            unsigned char c = static_cast<unsigned char>(out[i]);
            bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            if (faults_.corrupt_letters && letter) {
                // Another letter of the same case, thirteen places on: "ok" becomes "bx".
                char base = c >= 'a' ? 'a' : 'A';
                out[i] = static_cast<char>(base + (c - base + 13) % 26);
            } else {
                // Flips one bit: 'a' becomes 'A', and a line end can be hit too, '\n' (0x0a)
                // turning into '*' (0x2a).
                out[i] ^= 0x20;
            }
        }
    }
    if (faults_.garbage_replies > 0) {
        --faults_.garbage_replies;
        // The fixed seed gives the same garbage sequence in each run of the program; being static,
        // the generator is shared by all sensors.
        static std::mt19937 rng(12345);
        std::string garbage;
        for (size_t i = 0; i < faults_.garbage_bytes; ++i)
            garbage += static_cast<char>(rng() & 0xff);
        out = garbage + out;
    }
    // Comes last so that the garbage in front is garbled along with the reply.
    if (rate_mismatch()) out = garble(out);
    double delay = faults_.slow + timing_.latency + next_delay_;
    next_delay_ = 0.0;
    output_->send(out, delay);
}

bool Sensor::take_wrong_crc() {
    if (faults_.wrong_crc <= 0) return false;
    --faults_.wrong_crc;
    return true;
}

// Only data counts towards drop_after, not prefix or suffix. With drop_after 1000 and blocks of
// 400, two blocks pass whole; the third has 200 remaining, so its prefix and 200 bytes are sent,
// the suffix is left out and the link drops. A block that exactly fills the remainder is also cut
// before its suffix.
void Sensor::send_download(const std::string& prefix, const std::string& data,
                           const std::string& suffix) {
    if (faults_.drop_after < 0 || faults_.silence || !output_) {
        send(prefix + data + suffix);
        return;
    }
    long remaining = faults_.drop_after - downloaded_;
    if (static_cast<long>(data.size()) < remaining) {
        downloaded_ += static_cast<long>(data.size());
        send(prefix + data + suffix);
        return;
    }
    // The clamp matters when more than drop_after bytes have already gone: a negative count cast
    // to size_t would send the whole block. Sending has to come before the drop, which clears
    // output_.
    send(prefix + data.substr(0, static_cast<size_t>(std::max(0L, remaining))));
    drop_link_now(faults_.replug_after);
}

std::string trim_text(const std::string& text) {
    size_t b = text.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    size_t e = text.find_last_not_of(" \t\r\n");
    return text.substr(b, e - b + 1);
}

std::optional<long long> parse_integer(const std::string& text) {
    // Eighteen characters, sign included, always fit a long long, so std::stoll below cannot
    // overflow. A lone "-", a leading "+" and surrounding spaces are refused; "007" gives 7.
    if (text.empty() || text.size() > 18) return std::nullopt;
    size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size()) return std::nullopt;
    for (size_t k = i; k < text.size(); ++k) {
        if (text[k] < '0' || text[k] > '9') return std::nullopt;
    }
    return std::stoll(text);
}

}  // namespace kelvo::sim
