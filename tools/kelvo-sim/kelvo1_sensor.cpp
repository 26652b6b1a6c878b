/*
 * Simulates a sensor that hands out its recording as text lines. app_command serves "d" chunks
 * from sentences_ by moving read_ forward, and status_text and inspect report that same pointer.
 * parse_sentence_memory fills the list at construction and again in set_memory. Aimed faults are
 * looked up by chunk_index_, the running number of the "d" request.
 */
#include "kelvo1_sensor.h"

#include <stdexcept>

#include "recording.h"
#include "sigv4.h"

namespace kelvo::sim {

// A null definition gives an empty memory. When both keys are present, "sentences" wins and
// "generate" is not looked at.
std::vector<std::string> parse_sentence_memory(const Json& definition, double now) {
    if (definition.is_null()) return {};
    if (!definition.is_object()) throw std::invalid_argument("memory must be a map");
    if (definition.contains("sentences")) {
        if (!definition["sentences"].is_array())
            throw std::invalid_argument("sentences must be a list of texts");
        std::vector<std::string> out;
        for (const auto& s : definition["sentences"]) {
            if (!s.is_string()) throw std::invalid_argument("sentences must be a list of texts");
            std::string text = s.get<std::string>();
            // app_command ends each sentence with CR LF, so a break inside one would reach the
            // host as two lines.
            if (text.find_first_of("\r\n") != std::string::npos)
                throw std::invalid_argument("a sentence must be one line");
            out.push_back(text);
        }
        return out;
    }
    if (definition.contains("generate"))
        return generate_sentences(parse_recording_plan(definition["generate"], now));
    throw std::invalid_argument("memory needs sentences or generate");
}

Kelvo1Sensor::Kelvo1Sensor(const Json& definition, double now) : FtdiSensor(definition, now) {
    commit_needed_ = false;
    // A blver of 6 that the definition did not ask for becomes 5; an explicit 6 stays.
    if (blver_ == 6 && !definition.contains("blver")) blver_ = 5;
    sentences_ = parse_sentence_memory(definition.value("memory", Json()), now);
    for (const char* key : {"error", "gtopfw", "feid"})
        if (!status_.count(key)) status_[key] = 0;
    if (!status_.count("pstat")) status_["pstat"] = "chrging";
}

std::string Kelvo1Sensor::ver_text() const {
    return "serial:" + serial_ + " blver:" + std::to_string(blver_) +
           " appsha:" + std::to_string(appsha_);
}

std::string Kelvo1Sensor::status_text(double now) const {
    (void)now;
    auto text = [](const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); };
    std::string out = "idx:" + std::to_string(sentences_.size()) +
                      "\r\nreadidx:" + std::to_string(read_) + "\r\n";
    for (const char* key : {"error", "pstat", "gtopfw", "feid"}) {
        auto it = status_.find(key);
        if (it != status_.end()) out += std::string(key) + ":" + text(it->second) + "\r\n";
    }
    for (const auto& [k, v] : status_) {
        if (k != "error" && k != "pstat" && k != "gtopfw" && k != "feid")
            out += k + ":" + text(v) + "\r\n";
    }
    return out + settings_lines();
}

bool Kelvo1Sensor::app_command(const std::string& line, double now) {
    (void)now;
    if (line == "readidx0") {
        reset_read_pointer();
        reply(line, "");
    } else if (line.size() > 1 && line[0] == 'd' && parse_integer(line.substr(1)) &&
               line[1] != '-') {
        long long count = std::min<long long>(*parse_integer(line.substr(1)), 1000);
        long chunk = chunk_index_++;
        bool wrong_first = take_aimed("wrong_crc", "chunk", chunk).has_value();
        std::string lines;
        // n outlives the loop to show whether the chunk fell short: with 10 sentences, "d10" sends
        // all ten without the end sentence, and the next "d10" sends the end sentence alone.
        long long n = 0;
        for (; n < count && read_ < sentences_.size(); ++n, ++read_) {
            // With three sentences the host gets 0, 1, 0, 1, because the pointer jumps back before
            // the last one.
            if (faults().endless && read_ + 1 == sentences_.size()) read_ = 0;
            std::string sentence = sentences_[read_];
            // The replacement digit differs from the one it replaces, and only the copy changes,
            // so the stored sentence keeps its checksum.
            if (take_wrong_crc() || (n == 0 && wrong_first))
                sentence.back() = sentence.back() == '0' ? '1' : '0';
            lines += sentence + "\r\n";
        }
        // The end of the data is reported in the same chunk once every sentence has gone.
        if (n < count && read_ >= sentences_.size()) lines += end_sentence() + "\r\n";
        if (auto f = take_aimed("unplug", "chunk", chunk)) {
            before_reply(line);
            // The cut text has no "-ok-", and read_ has already moved past the whole chunk.
            send("<" + line + "\r\n" + lines.substr(0, lines.size() / 2));
            drop_link_now(f->replug_after);
            return true;
        }
        before_reply(line);
        send_download("<" + line + "\r\n", lines, "-ok-\r\n");
        if (take_aimed("silence", "chunk", chunk)) apply_fault(Json{{"kind", "silence"}});
    } else {
        return false;
    }
    return true;
}

Json Kelvo1Sensor::inspect(double now) const {
    Json out = common_inspect(now);
    out.erase("fw2appsha");
    std::string all;
    // The hash takes each sentence with a bare "\n" after it and leaves out the end sentence; a
    // comparison must join them the same way.
    for (const auto& s : sentences_) all += s + "\n";
    out["memory"] = Json{{"sentences", sentences_.size()},
                         {"read_sentences", read_},
                         {"sha256", sigv4::sha256_hex(all)}};
    return out;
}

Json Kelvo1Sensor::memory() const {
    Json list = Json::array();
    for (const auto& s : sentences_) list.push_back(s);
    return Json{{"sentences", list}, {"end", end_sentence()}};
}

void Kelvo1Sensor::set_memory(const Json& definition, double now) {
    // A bad definition throws here, before the old sentences and the pointer are touched.
    sentences_ = parse_sentence_memory(definition, now);
    read_ = 0;
}

}  // namespace kelvo::sim
