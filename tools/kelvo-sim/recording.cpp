/*
 * Builds recorded sensor data from a plan. parse_recording_plan() checks the values of the world
 * file, simulate_fixes() turns a session into one Fix a second, and the generators write these
 * fixes as binary frames, text sentences or a memory image made of frames. The randomness comes
 * from the plan's seed, raised by one for each session, so the same plan gives the same bytes, and
 * generate_records() and generate_sentences() work from the same fixes.
 */
#include "recording.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "civil_time.h"
#include "integrity_checks.h"

namespace kelvo::sim {
namespace {

constexpr double kPi = 3.14159265358979323846;

// A small generator of our own (xorshift64*): the same world gives the same recording with
// every standard library, and it is cheap enough for thousands of records at start-up.
class Noise {
  public:
    explicit Noise(unsigned seed)
        : state_(0x9E3779B97F4A7C15ULL ^
                 (static_cast<std::uint64_t>(seed) * 0xBF58476D1CE4E5B9ULL)) {
        // Zero is the one state the shifts cannot leave: each later number would be 0 too.
        if (state_ == 0) state_ = 1;
    }
    // Steps the state, then divides the top 53 bits of the product, as many as a double holds
    // exactly, by 2 to the power 53. The result is at least 0 and below 1.
    double uniform() {
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        return static_cast<double>((state_ * 0x2545F4914F6CDD1DULL) >> 11) / 9007199254740992.0;
    }
    // Roughly normal (the sum of four uniforms), mean 0, deviation 1.
    double normal() {
        // Four uniforms have mean 2 and variance 4/12, so subtracting 2 and multiplying by the
        // square root of 3 gives deviation 1. The result stays within about 3.46 of 0.
        return (uniform() + uniform() + uniform() + uniform() - 2.0) * 1.7320508075688772;
    }

  private:
    std::uint64_t state_;
};
constexpr double kMetresPerDegree = 111320.0;

// An empty map means yesterday at 09:00 UTC. With now = 200000, midnight is 172800, one day back
// is 86400, and nine hours on is 118800.
double session_start(const Json& value, double now) {
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) return parse_iso_utc(value.get<std::string>());
    if (value.is_object()) {
        double days_ago = value.value("days_ago", 1.0);
        double at_hour = value.value("at_hour", 9.0);
        double midnight = std::floor(now / 86400.0) * 86400.0;
        return midnight - days_ago * 86400.0 + at_hour * 3600.0;
    }
    throw std::invalid_argument(
        "session start must be UTC seconds, an ISO text or {days_ago, at_hour}");
}

}  // namespace

double parse_iso_utc(const std::string& text) {
    std::tm tm{};
    const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    if (!end || (*end != 'Z' && *end != '\0'))
        throw std::invalid_argument("bad UTC time '" + text + "'");
    // timegm() reads the fields as UTC; mktime() would shift them by the machine's time zone.
    return static_cast<double>(timegm(&tm));
}

RecordingPlan parse_recording_plan(const Json& definition, double now) {
    if (!definition.is_object()) throw std::invalid_argument("generate must be a map");
    RecordingPlan out;
    out.seed = definition.value("seed", 1u);
    out.lat = definition.value("lat", out.lat);
    out.lon = definition.value("lon", out.lon);
    // Latitude stops short of the poles because simulate_fixes() divides by its cosine.
    if (std::fabs(out.lat) > 85 || std::fabs(out.lon) > 180)
        throw std::invalid_argument("lat/lon out of range");
    const Json sessions = definition.value("sessions", Json::array());
    if (!sessions.is_array()) throw std::invalid_argument("sessions must be a list");
    for (const auto& s : sessions) {
        if (!s.is_object()) throw std::invalid_argument("a session must be a map");
        Session session;
        session.start = session_start(s.contains("start") ? s["start"] : Json::object(), now);
        session.seconds = s.value("seconds", 600.0);
        if (session.seconds <= 0 || session.seconds > 7 * 86400)
            throw std::invalid_argument("session seconds out of range");
        if (s.contains("kinds")) {
            // Given kinds replace the default of record 16 once per second instead of adding to
            // it; an empty map leaves a session without binary records.
            session.kinds.clear();
            if (!s["kinds"].is_object())
                throw std::invalid_argument("kinds must map record ids to rates");
            for (auto it = s["kinds"].begin(); it != s["kinds"].end(); ++it) {
                int id = 0;
                try {
                    id = std::stoi(it.key());
                } catch (const std::exception&) {
                    throw std::invalid_argument("record id '" + it.key() + "' is not a number");
                }
                if (record_frame_size(id) == 0)
                    throw std::invalid_argument("no record kind " + it.key());
                if (!it.value().is_number() || it.value().get<double>() <= 0 ||
                    it.value().get<double>() > 50)
                    throw std::invalid_argument("rate of record " + it.key() +
                                                " must be above 0 and at most 50");
                session.kinds.emplace_back(id, it.value().get<double>());
            }
        }
        out.sessions.push_back(session);
    }
    // A recording is held in memory: a couple of million records at most.
    double records = 0;
    // A session costs one fix per second whatever its rates, so a rate sum below 1 counts as 1:
    // 600 seconds at 0.1 count as 600, and at 2.5 as 1500.
    for (const auto& session : out.sessions) {
        double rate = 0;
        for (const auto& kind : session.kinds) rate += kind.second;
        records += session.seconds * std::max(rate, 1.0);
    }
    if (records > 2e6)
        throw std::invalid_argument("a recording of more than two million records is too large");
    return out;
}

// The path is an oval around the plan's centre, reaching 60 m east and west and 96 m north and
// south, with some noise. Each rng.normal() call advances the same generator, so adding, removing
// or moving one changes the values that follow for the same seed.
std::vector<Fix> simulate_fixes(const Session& session, const RecordingPlan& definition,
                                unsigned seed) {
    Noise rng(seed);
    std::vector<Fix> fixes;
    const double radius = 60.0;
    double angle = 0.0;
    double odo = 0.0;
    double cos_lat = std::cos(definition.lat * kPi / 180.0);
    int steps = static_cast<int>(session.seconds);
    for (int i = 0; i < steps; ++i) {
        Fix f;
        f.utc = session.start + i + 0.2;
        double speed = std::max(0.0, 3.5 + 1.2 * std::sin(i / 45.0) + 0.3 * rng.normal());
        if (i < 20) speed *= i / 20.0;  // warming up
        angle += speed / radius;
        odo += speed;
        double x = radius * std::cos(angle) + 0.8 * rng.normal();
        double y = radius * 1.6 * std::sin(angle) + 0.8 * rng.normal();
        f.lat = definition.lat + y / kMetresPerDegree;
        // A degree of longitude shrinks with the cosine of the latitude: at 60 degrees it is half
        // as long, so the same metres make twice the degrees.
        f.lon = definition.lon + x / (kMetresPerDegree * cos_lat);
        f.speed = speed;
        f.heading = std::fmod(angle * 180.0 / kPi + 90.0 + 360.0, 360.0);
        f.numsv = 8 + static_cast<int>(std::fabs(rng.normal()) * 3);
        f.hacc = 1.5 + std::fabs(rng.normal());
        f.pdop = 1.1 + 0.2 * std::fabs(rng.normal());
        f.sacc = 200 + static_cast<std::uint32_t>(std::fabs(rng.normal()) * 150);
        // The running distance in whole metres wraps at 65536, as the field has sixteen bits:
        // 65540 m is stored as 4.
        f.odo = static_cast<std::uint16_t>(static_cast<long>(odo) & 0xffff);
        f.acc_lr_mg = static_cast<int>(120 * rng.normal());
        f.acc_fb_mg = static_cast<int>(180 * rng.normal() + 60 * speed);
        f.acc_ud_mg = static_cast<int>(1000 + 250 * rng.normal());
        f.accmag = std::sqrt(f.acc_lr_mg * f.acc_lr_mg + f.acc_fb_mg * f.acc_fb_mg +
                             f.acc_ud_mg * f.acc_ud_mg) /
                   1000.0;
        f.rtc = static_cast<std::uint32_t>((i + 3600) * 100);
        // The second goes in full to the bin of its whole metres per second: 3.7 m/s puts 1000
        // into bin 3. Speeds above 9 would share the last bin.
        int zone = std::min(9, static_cast<int>(speed));
        f.bins[static_cast<size_t>(zone)] = 1000;
        f.impcnt = static_cast<std::uint16_t>(f.accmag > 1.6 ? 1 : 0);
        f.impmax = f.accmag;
        fixes.push_back(f);
    }
    return fixes;
}

std::vector<std::string> generate_records(const RecordingPlan& definition) {
    std::vector<std::string> records;
    unsigned seed = definition.seed;
    for (const Session& session : definition.sessions) {
        auto fixes = simulate_fixes(session, definition, seed++);
        // Credit per kind carries over between seconds, so rates need not be whole: at 2.5 the
        // first fix gives 2 records and keeps 0.5, the second reaches 3.0 and gives 3.
        std::vector<double> due(session.kinds.size(), 0.0);
        std::array<std::uint32_t, 10> bin_sum{};
        for (const Fix& fix : fixes) {
            for (size_t b = 0; b < bin_sum.size(); ++b) bin_sum[b] += fix.bins[b];
            for (size_t k = 0; k < session.kinds.size(); ++k) {
                due[k] += session.kinds[k].second;
                while (due[k] >= 1.0) {
                    due[k] -= 1.0;
                    Fix f = fix;
                    f.bins = bin_sum;  // zone times since the last binned record
                    records.push_back(encode_record(session.kinds[k].first, f));
                }
            }
            bool binned = false;
            // True when the session has a kind whose encoder writes bins: 64, 65, 66, 68 or 71.
            // The sums then restart after a fix whose whole UTC second is divisible by ten.
            for (const auto& kind : session.kinds)
                binned |= kind.first >= 64 && kind.first != 69 && kind.first != 73;
            if (binned && static_cast<long>(fix.utc) % 10 == 0) bin_sum = {};
        }
    }
    return records;
}

std::string make_sentence(const std::string& load) {
    char cs[3];
    std::snprintf(cs, sizeof cs, "%02X", sentence_checksum(load));
    return "$" + load + "*" + cs;
}

std::string end_sentence() {
    return make_sentence("T00,EOF");
}

std::vector<std::string> generate_sentences(const RecordingPlan& definition) {
    std::vector<std::string> sentences;
    unsigned seed = definition.seed;
    // Runs on across sessions, so the numbering does not begin again within a recording.
    long index = 0;
    for (const Session& session : definition.sessions) {
        for (const Fix& f : simulate_fixes(session, definition, seed++)) {
            double whole = std::floor(f.utc);
            CivilTime t = civil_from_seconds(static_cast<std::int64_t>(whole));
            char stamp[40];
            std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d:%03d %02d/%02d/%02d", t.hour,
                          t.minute, t.second, static_cast<int>((f.utc - whole) * 1000), t.month,
                          t.day, t.year % 100);
            char load[160];
            std::snprintf(load, sizeof load, "T01,FIX1,%ld,%s,%.6f,%.6f,%d,%.2f,%.2f,%d,%d",
                          index++, stamp, f.lat, f.lon, f.numsv, f.pdop, f.hacc, 1, 3);
            sentences.push_back(make_sentence(load));
        }
    }
    return sentences;
}

// A record that would pass the limit ends the image, so it holds whole records only: with 100
// bytes and frames of 44, two fit and 88 bytes are returned. The limit of 1000 rounds ends the
// loop for a plan that yields no records.
std::string generate_dump(const RecordingPlan& definition, size_t bytes) {
    std::string dump;
    RecordingPlan s = definition;
    if (s.sessions.empty()) s.sessions.push_back(Session{});
    // Repeat the sessions (one day later each round) until the memory holds enough records.
    for (int round = 0; dump.size() < bytes && round < 1000; ++round) {
        for (const auto& record : generate_records(s)) {
            if (dump.size() + record.size() > bytes) return dump;
            dump += record;
        }
        for (auto& session : s.sessions) session.start += 86400;
        ++s.seed;
    }
    return dump;
}

}  // namespace kelvo::sim
