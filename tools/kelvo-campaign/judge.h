#pragma once
// The invariants, judged from what the simulated world saw (inspection, journals, stored
// objects) and from what the program printed; nothing of the program's own state is read.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace kelvo::campaign {

struct SensorEvidence {
    std::string id;
    std::string generation;  // "1", "2", "3", "gateway"
    Json initial_memory;     // GET /sensors/{id}/memory before the program started
    Json final_memory;       // ... after the last round
    Json heard;              // GET /sensors/{id}/heard: every command line the sensor heard
    bool charging = false;   // the world's sensor reports that it charges
    std::string serial;      // the world's serial number of the sensor
};

// A sensor's row at the moment a round settled, beside the sensor's memory then.
struct SettledRow {
    std::string id;
    std::string status;
    Json memory;
};

struct StoredObject {
    std::string key;
    std::string bytes;              // with the labelled encoding undone
    std::uint64_t stored_size = 0;  // as stored (encoded), from the bucket listing
    std::string etag;               // from the bucket listing
};

struct Evidence {
    std::vector<SensorEvidence> sensors;
    std::vector<SettledRow> settled_rows;
    Json server_journal;           // entries
    Json journal = Json::array();  // every entry of every service
    std::string journal_text;      // every journal entry of every service, as text
    std::vector<StoredObject> objects;
    std::vector<std::string> app_lines;
    // The lines of the program's last run when it ended on SIGTERM (its report of what it still
    // held); empty when it did not end so.
    std::vector<std::string> exit_lines;
    bool ended_on_sigterm = false;
    std::vector<std::pair<std::string, std::string>> files;    // program's files: path, text
    std::vector<std::pair<std::string, std::string>> secrets;  // what, value
    // Downloads saved to files by the offline build, as a power cut left them: path, text.
    std::vector<std::pair<std::string, std::string>> saved_files;
};

struct JudgeOptions {
    // A sensor's data in more than one object (uploaded again after an upload S3 stored,
    // acknowledged or not) is a violation; otherwise a note.
    bool exactly_once = true;
};

// Each violation as one line; empty when every invariant holds. `notes` gets what was seen
// on the way (which object, which completion call) for the table.
std::vector<std::string> judge(const Evidence& evidence, std::vector<std::string>& notes,
                               const JudgeOptions& options = {});

// The text a store file of the program holds, decoded (CBOR, or hex-encoded JSON text), for
// the secret search; none when it is neither.
std::optional<std::string> decoded_store_text(const std::string& bytes);

// True when the memory holds no data.
bool memory_empty(const Json& memory);

// Statuses a row rests in once a sensor is served: the charge texts, alone or with more facts
// beside them, and the texts that say the data stays on the sensor or went to a file.
bool resting_status_text(const std::string& status);
// The row says that the sensor keeps its data.
bool says_kept(const std::string& status);

}  // namespace kelvo::campaign
