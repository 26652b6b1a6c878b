#include "sensor.h"

#include <random>
#include <stdexcept>

namespace kelvo::sim {

Json Faults::to_json() const {
    return Json{{"silence", silence},
                {"slow", slow},
                {"garbage_replies", garbage_replies},
                {"garbage_bytes", garbage_bytes},
                {"corrupt_replies", corrupt_replies},
                {"corrupt_every", corrupt_every},
                {"wrong_crc", wrong_crc},
                {"drop_after", drop_after},
                {"replug_after", replug_after}};
}

namespace {

template <typename T>
T number(const Json& request, const char* name, T fallback, T low, T high) {
    if (!request.contains(name)) return fallback;
    const Json& v = request[name];
    if (!v.is_number()) throw std::invalid_argument(std::string(name) + " must be a number");
    double d = v.get<double>();
    if (d < static_cast<double>(low) || d > static_cast<double>(high))
        throw std::invalid_argument(std::string(name) + " out of range");
    return static_cast<T>(d);
}

}  // namespace

void Faults::apply(const Json& request) {
    if (!request.is_object() || !request.contains("kind") || !request["kind"].is_string())
        throw std::invalid_argument("a fault needs a kind");
    std::string kind = request["kind"];
    if (kind == "silence") {
        silence = request.value("on", true);
    } else if (kind == "slow") {
        slow = number(request, "delay", 1.0, 0.0, 600.0);
    } else if (kind == "garbage") {
        garbage_replies = number(request, "replies", 1, 0, 1000000);
        garbage_bytes = number<size_t>(request, "bytes", 16, 1, 65536);
    } else if (kind == "corrupt") {
        corrupt_replies = number(request, "replies", 1, 0, 1000000);
        corrupt_every = number<size_t>(request, "every", 97, 1, 1000000);
    } else if (kind == "wrong_crc") {
        wrong_crc = number(request, "count", 1, 0, 1000000);
    } else if (kind == "drop_link") {
        drop_after = number(request, "after_bytes", 0L, 0L, 1L << 40);
        replug_after = number(request, "replug_after", -1.0, -1.0, 3600.0);
    } else {
        throw std::invalid_argument("unknown fault kind " + kind);
    }
}

void Sensor::input(const std::string& bytes, double now) {
    now_ = now;
    if (faults_.silence) return;
    assembler_.feed(bytes, now);
}

void Sensor::power_down() {
    assembler_.reset();
}

void Sensor::send(const std::string& bytes) {
    if (!output_ || faults_.silence || bytes.empty()) return;
    std::string out = bytes;
    if (faults_.corrupt_replies > 0) {
        --faults_.corrupt_replies;
        for (size_t i = faults_.corrupt_every - 1; i < out.size(); i += faults_.corrupt_every)
            out[i] ^= 0x20;
    }
    if (faults_.garbage_replies > 0) {
        --faults_.garbage_replies;
        static std::mt19937 rng(12345);
        std::string garbage;
        for (size_t i = 0; i < faults_.garbage_bytes; ++i)
            garbage += static_cast<char>(rng() & 0xff);
        out = garbage + out;
    }
    output_->send(out, faults_.slow);
}

bool Sensor::take_wrong_crc() {
    if (faults_.wrong_crc <= 0) return false;
    --faults_.wrong_crc;
    return true;
}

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
    send(prefix + data.substr(0, static_cast<size_t>(std::max(0L, remaining))));
    double replug = faults_.replug_after;
    faults_.drop_after = -1;
    downloaded_ = 0;
    output_ = nullptr;  // nothing more leaves the sensor on this link
    if (context_ && context_->drop_link) context_->drop_link(replug);
}

std::string trim_text(const std::string& text) {
    size_t b = text.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    size_t e = text.find_last_not_of(" \t\r\n");
    return text.substr(b, e - b + 1);
}

std::optional<long long> parse_integer(const std::string& text) {
    if (text.empty() || text.size() > 18) return std::nullopt;
    size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size()) return std::nullopt;
    for (size_t k = i; k < text.size(); ++k) {
        if (text[k] < '0' || text[k] > '9') return std::nullopt;
    }
    return std::stoll(text);
}

}  // namespace kelvo::sim
