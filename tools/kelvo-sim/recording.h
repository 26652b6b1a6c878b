#pragma once
// Recorded data for the virtual sensors: a simulated training session (a run around a
// field) turned into each generation's memory contents.
#include <string>
#include <vector>

#include "core/json.h"
#include "record_encoder.h"

namespace kelvo::sim {

struct Session {
    double start = 0.0;    // UTC seconds
    double seconds = 600;  // length of the session
    // Record kinds and how many of each per second of the session (second generation).
    std::vector<std::pair<int, double>> kinds = {{16, 1.0}};
};

struct RecordingPlan {
    std::vector<Session> sessions;
    unsigned seed = 1;
    double lat = 40.7812;  // centre of the field
    double lon = -73.9665;
};

// Parses the "generate" member of a sensor's memory in the world file. Session starts are
// UTC seconds, an ISO text "YYYY-MM-DDTHH:MM:SSZ", or {"days_ago": N, "at_hour": H}
// relative to `now`. Throws std::invalid_argument with a message on bad input.
RecordingPlan parse_recording_plan(const Json& definition, double now);

// One fix per second of every session.
std::vector<Fix> simulate_fixes(const Session& session, const RecordingPlan& definition,
                                unsigned seed);

// Second generation: binary record frames.
std::vector<std::string> generate_records(const RecordingPlan& definition);
// First generation: sentences "$T01,FIX1,..." with their checksums (without the end sentence).
std::vector<std::string> generate_sentences(const RecordingPlan& definition);
// Third generation: a raw memory image of about `bytes` bytes (whole records).
std::string generate_dump(const RecordingPlan& definition, size_t bytes);

// A sentence "$" + load + "*" + two upper-case hexadecimal digits of the XOR of the load.
std::string make_sentence(const std::string& load);
// The end-of-data sentence of the first generation.
std::string end_sentence();

// Parses "YYYY-MM-DDTHH:MM:SSZ"; throws std::invalid_argument.
double parse_iso_utc(const std::string& text);

}  // namespace kelvo::sim
