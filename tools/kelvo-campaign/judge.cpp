#include "judge.h"

#include <algorithm>
#include <regex>

#include "core/base64.h"

namespace kelvo::campaign {
namespace {

bool is_eof(const std::string& sentence) {
    return sentence.find("T00,EOF") != std::string::npos;
}

// The memory as the list of items an upload must hold: records (second generation),
// sentences (first), one byte string (third).
std::vector<std::string> items_of_memory(const Json& memory) {
    std::vector<std::string> out;
    if (memory.contains("records")) {
        for (const auto& r : memory["records"]) out.push_back(base64_decode(r.get<std::string>()));
    } else if (memory.contains("sentences")) {
        for (const auto& s : memory["sentences"]) {
            const std::string text = s.get<std::string>();
            if (!is_eof(text)) out.push_back(text);
        }
    } else if (memory.contains("base64")) {
        const std::string bytes = base64_decode(memory["base64"].get<std::string>());
        if (!bytes.empty()) out.push_back(bytes);
    }
    return out;
}

// What an object holds, read the way its generation writes it.
std::vector<std::string> items_of_object(const std::string& generation, const std::string& bytes) {
    std::vector<std::string> out;
    if (generation == "3") {
        if (!bytes.empty()) out.push_back(bytes);
        return out;
    }
    Json payload;
    try {
        payload = Json::parse(bytes);
    } catch (const std::exception&) {
        return out;
    }
    const Json gpss = payload.value("gpss", Json());
    auto add_frames = [&](const std::string& text) {
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            if (end > start) out.push_back(base64_decode(text.substr(start, end - start)));
            start = end + 1;
        }
    };
    // The records as one text of lines, or as a list of texts each ending in a newline.
    if (generation == "2" && gpss.is_string()) {
        add_frames(gpss.get<std::string>());
    } else if (generation == "2" && gpss.is_array()) {
        for (const auto& item : gpss)
            if (item.is_string()) add_frames(item.get<std::string>());
    } else if (generation == "1" && gpss.is_array()) {
        for (const auto& item : gpss) {
            const std::string sentence = item.is_object() ? item.value("sentence", "") : "";
            if (!sentence.empty() && !is_eof(sentence)) out.push_back(sentence);
        }
    }
    return out;
}

// Every text of a value (member names, strings, byte strings), one a line, unescaped.
std::string texts_of(const Json& value) {
    std::string out;
    if (value.is_string()) {
        out = value.get<std::string>() + "\n";
    } else if (value.is_binary()) {
        out.assign(value.get_binary().begin(), value.get_binary().end());
        out += "\n";
    } else if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it)
            out += it.key() + "\n" + texts_of(it.value());
    } else if (value.is_array()) {
        for (const auto& item : value) out += texts_of(item);
    } else {
        out = value.dump() + "\n";
    }
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Why the object a completion call answered 200 for was not, at that moment, the object the
// bucket holds now (its final size and ETag); empty when it was.
std::string acknowledged_elsewhere(const Json& entry, const StoredObject& object) {
    if (!entry.value("object_found", false)) return "the object was not there";
    const Json seen = entry.value("object", Json::object());
    const Json size = seen.is_object() ? seen.value("size", Json()) : Json();
    if (!size.is_number_unsigned() || size.get<std::uint64_t>() != object.stored_size)
        return "it held " + size.dump() + " bytes, not the final " +
               std::to_string(object.stored_size);
    const std::string etag = seen.is_object() ? seen.value("etag", "") : "";
    if (!etag.empty() && !object.etag.empty() && etag != object.etag)
        return "its ETag was " + etag + ", not the final " + object.etag;
    return {};
}

bool is_completion(const Json& entry) {
    const std::string path = entry.value("path", "");
    return path == "/kelvo/gpsduploadcomplete" || path == "/kelvo3/uploadcomplete";
}

std::string completion_key(const Json& entry) {
    const Json body = entry.value("body", Json());
    return body.is_object() ? body.value("s3filename", "") : "";
}

std::string join(const std::vector<std::string>& keys) {
    std::string text;
    for (const auto& key : keys) text += (text.empty() ? "" : ", ") + key;
    return text;
}

// The saved file that holds the sensor's records: named after its serial, a list of as many
// records as its memory held. Empty when there is none.
std::string saved_file_of(const SensorEvidence& sensor, size_t records,
                          const std::vector<std::pair<std::string, std::string>>& files) {
    if (sensor.serial.empty()) return {};
    for (const auto& [path, text] : files) {
        const size_t slash = path.find_last_of('/');
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        if (name.rfind(sensor.serial + "___", 0) != 0) continue;
        const Json saved = Json::parse(text, nullptr, /*allow_exceptions=*/false);
        if (!saved.is_array() || saved.size() != records) continue;
        if (std::all_of(saved.begin(), saved.end(), [](const Json& r) { return r.is_object(); }))
            return path;
    }
    return {};
}

}  // namespace

std::optional<std::string> decoded_store_text(const std::string& bytes) {
    Json value = Json::from_cbor(bytes, /*strict=*/true, /*allow_exceptions=*/false);
    if (!value.is_discarded()) return texts_of(value);
    if (bytes.empty() || bytes.size() % 2 != 0) return std::nullopt;
    std::string text;
    text.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        const int high = hex_digit(bytes[i]);
        const int low = hex_digit(bytes[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        text.push_back(static_cast<char>(high << 4 | low));
    }
    value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return texts_of(value);
}

bool memory_empty(const Json& memory) {
    return items_of_memory(memory).empty();
}

bool says_kept(const std::string& status) {
    return status.find("Data Kept") != std::string::npos;
}

bool resting_status_text(const std::string& status) {
    static const std::regex rest("(Charging|Ready|No Battery|Done|Charged)( \xC2\xB7 .*)?");
    return std::regex_match(status, rest) || says_kept(status) ||
           status.rfind("Data Saved To File", 0) == 0;
}

std::vector<std::string> judge(const Evidence& ev, std::vector<std::string>& notes,
                               const JudgeOptions& options) {
    std::vector<std::string> violations;

    // Staff read the rows and unplug: a settled row agrees with the sensor's memory. Data
    // still there: the row says it is kept; erased or empty: the row may rest. A sensor that
    // charges shows it, whatever else the row says.
    for (const auto& row : ev.settled_rows) {
        const bool held = !memory_empty(row.memory);
        if (held && !says_kept(row.status)) {
            violations.push_back(row.id + ": the row rests in \"" + row.status +
                                 "\" while the sensor keeps its data");
        } else if (!held && says_kept(row.status)) {
            violations.push_back(row.id + ": the row says \"" + row.status +
                                 "\" but the sensor's memory is empty");
        }
        const auto sensor = std::find_if(ev.sensors.begin(), ev.sensors.end(),
                                         [&](const SensorEvidence& s) { return s.id == row.id; });
        if (sensor != ev.sensors.end() && sensor->charging && row.status != "Done" &&
            row.status.find("Charging") == std::string::npos)
            violations.push_back(row.id + ": the row rests in \"" + row.status +
                                 "\" without the charge state of a charging sensor");
    }

    // Each acknowledged object stands for one sensor's erase: sensors with the same memory
    // each need their own. Sensors are judged in the order they were erased, each taking the
    // earliest acknowledgement not taken yet.
    std::vector<std::string> claimed;
    auto first_erase = [](const SensorEvidence& sensor) {
        const std::string erase_word = sensor.generation == "3" ? "clear" : "go";
        for (const auto& h : sensor.heard)
            if (h.value("line", "") == erase_word) return h.value("time", 0.0);
        return -1.0;
    };
    std::vector<const SensorEvidence*> order;
    for (const auto& sensor : ev.sensors) order.push_back(&sensor);
    std::stable_sort(order.begin(), order.end(), [&](const auto* a, const auto* b) {
        return first_erase(*a) < first_erase(*b);
    });

    for (const SensorEvidence* judged : order) {
        const SensorEvidence& sensor = *judged;
        const auto before = items_of_memory(sensor.initial_memory);
        // Sensors that started with the very same memory: its objects may be theirs.
        const auto twins = static_cast<size_t>(
            std::count_if(ev.sensors.begin(), ev.sensors.end(), [&](const SensorEvidence& s) {
                return s.generation == sensor.generation &&
                       items_of_memory(s.initial_memory) == before;
            }));
        const auto after = items_of_memory(sensor.final_memory);
        if (before.empty()) continue;  // nothing to lose (the gateway records nothing)
        const std::string who = sensor.id + ": ";
        // An object with part of the data: the next plug-in uploads it all, and the server
        // would hold two overlapping sessions.
        for (const auto& object : ev.objects) {
            const auto items = items_of_object(sensor.generation, object.bytes);
            if (items.empty() || items == before) continue;
            size_t common = 0;
            for (const auto& item : items)
                if (std::find(before.begin(), before.end(), item) != before.end()) ++common;
            if (common > 0)
                violations.push_back(who + "object " + object.key + " holds part of its data (" +
                                     std::to_string(common) + " of " +
                                     std::to_string(before.size()) + " items)");
        }
        if (!after.empty()) {
            if (after == before) {
                violations.push_back(who +
                                     "data still on the sensor after the plug-in that "
                                     "should have uploaded and erased it");
            } else {
                violations.push_back(who + "memory changed without an erase (" +
                                     std::to_string(after.size()) + " of " +
                                     std::to_string(before.size()) + " items left)");
            }
            continue;
        }
        // Erased: when did the first erase command arrive?
        const double erased_at = first_erase(sensor);
        if (erased_at < 0) {
            violations.push_back(who + "memory empty but no erase command was heard");
            continue;
        }
        // Objects that hold exactly this memory.
        std::vector<std::string> holding;
        std::vector<const StoredObject*> held;
        size_t best_share = 0;
        for (const auto& object : ev.objects) {
            const auto items = items_of_object(sensor.generation, object.bytes);
            if (items == before) {
                holding.push_back(object.key);
                held.push_back(&object);
            } else if (!items.empty()) {
                size_t common = 0;
                for (const auto& item : items)
                    if (std::find(before.begin(), before.end(), item) != before.end()) ++common;
                best_share = std::max(best_share, common);
            }
        }
        // The offline build keeps an erased sensor's data in a file of its own instead:
        // "<serial>___<time>.json", every record of the memory in it.
        if (holding.empty()) {
            const auto saved = saved_file_of(sensor, before.size(), ev.saved_files);
            if (!saved.empty()) {
                notes.push_back(sensor.id + " in saved file " + saved);
                continue;
            }
        }
        if (holding.empty()) {
            violations.push_back(
                who + "erased, but no object holds its " + std::to_string(before.size()) +
                " items" +
                (best_share ? " (the closest holds " + std::to_string(best_share) + ")" : "") +
                (ev.saved_files.empty() ? "" : ", nor a saved file"));
            continue;
        }
        // A completion call (200) for one of them before the erase, made when the object was
        // there with its final size, and not taken by a sensor with the same memory.
        const Json* acknowledged = nullptr;
        std::string mismatch;
        bool taken = false;
        for (const auto& entry : ev.server_journal) {
            if (!is_completion(entry) || entry.value("status", 0) != 200) continue;
            if (entry.value("time", 0.0) > erased_at) continue;
            const std::string key = completion_key(entry);
            const auto at = std::find(holding.begin(), holding.end(), key);
            if (at == holding.end()) continue;
            if (std::find(claimed.begin(), claimed.end(), key) != claimed.end()) {
                taken = true;
                continue;
            }
            const std::string why = acknowledged_elsewhere(entry, *held[at - holding.begin()]);
            if (!why.empty()) {
                if (mismatch.empty()) mismatch = key + " was acknowledged, but " + why;
                continue;
            }
            acknowledged = &entry;
            claimed.push_back(key);
            break;
        }
        if (!acknowledged) {
            if (!mismatch.empty())
                violations.push_back(who + "erased, but " + mismatch);
            else if (taken)
                violations.push_back(who +
                                     "erased on the acknowledgement of a sensor with the "
                                     "same memory: none of its own before the erase");
            else
                violations.push_back(who + "erased without a completion call for " +
                                     holding.front() + " before the erase");
            continue;
        }
        // Copies: a second object of the same data, whether the server was told of it (a
        // completion call answered 200) or it was left by an upload abandoned before that.
        if (holding.size() > twins) {
            size_t told = 0;
            for (const auto& key : holding) {
                told += std::any_of(
                    ev.server_journal.begin(), ev.server_journal.end(), [&](const Json& entry) {
                        return is_completion(entry) && entry.value("status", 0) == 200 &&
                               completion_key(entry) == key;
                    });
            }
            const std::string copies = who + "uploaded " + std::to_string(holding.size()) +
                                       " times, " + std::to_string(told) + " acknowledged (" +
                                       join(holding) + ")";
            if (options.exactly_once) {
                violations.push_back(copies);
                continue;
            }
            notes.push_back(copies);
        }
        notes.push_back(sensor.id + " in " + completion_key(*acknowledged));
    }

    // Every worker has ended by now: whatever is still held was never given back.
    if (ev.ended_on_sigterm) {
        const std::string marker = "Permits in use at exit: ";
        const auto report = std::find_if(
            ev.exit_lines.rbegin(), ev.exit_lines.rend(),
            [&](const std::string& line) { return line.find(marker) != std::string::npos; });
        if (report == ev.exit_lines.rend()) {
            violations.push_back("the program did not report its permits at exit");
        } else {
            const std::string held = report->substr(report->find(marker) + marker.size());
            if (held != "0") violations.push_back("leaked permits at exit: " + held);
        }
    }

    // Secrets are masked by name in the journal: the simulator marks what an entry carried
    // before masking, whatever the name it travelled under.
    for (const auto& entry : ev.journal) {
        const Json carried = entry.value("carried_secret", Json());
        if (!carried.is_array() || carried.empty()) continue;
        for (const auto& what : carried)
            violations.push_back((what.is_string() ? what.get<std::string>() : what.dump()) +
                                 " sent to " + entry.value("service", "?") + " in " +
                                 entry.value("method", "?") + " " + entry.value("path", "?"));
    }

    for (const auto& [what, secret] : ev.secrets) {
        for (const auto& line : ev.app_lines) {
            if (line.find(secret) != std::string::npos) {
                violations.push_back(what + " in the program's output");
                break;
            }
        }
        if (ev.journal_text.find(secret) != std::string::npos)
            violations.push_back(what + " in the journal");
        for (const auto& object : ev.objects) {
            if (object.bytes.find(secret) != std::string::npos)
                violations.push_back(what + " in object " + object.key);
        }
        for (const auto& [path, text] : ev.files) {
            if (text.find(secret) != std::string::npos)
                violations.push_back(what + " in the clear in the program's file " + path);
        }
    }
    return violations;
}

}  // namespace kelvo::campaign
