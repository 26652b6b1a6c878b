#pragma once
// Uploads begun, stored by S3 or acknowledged by the stats server whose sensor has not been
// erased since, kept across plug-ins and program runs. A sensor unplugged (or a program
// ended) between the start of its upload and its erase command still holds exactly the data
// of that upload; at its next plug-in the same download is recognised by its digest, and the
// object in S3 is used instead of a second copy: it is erased at once when the upload was
// acknowledged, after the completion call for the same object when it was stored, and sent
// again under the same key when S3's answer never came (the PUT may have landed after all:
// under the same key it is replaced, not copied).
//
// One entry per sensor: its memory only grows until it is erased, so an earlier upload that
// differs from the current download never stands for it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace kelvo {

// What a complete download held, so that its acknowledged upload is remembered across runs.
struct DownloadContent {
    std::string sensor;  // the sensor, unique over generations ("kelvo2:" + serial)
    std::string digest;  // UploadLedger::digest of the data
};

// The content of a complete download of the sensor with serial of generation ("kelvo2");
// none without a serial or without data (nothing is then remembered).
std::optional<DownloadContent> download_content(const std::string& generation,
                                                const std::string& serial, std::string_view data);
// The same for data held in pieces (the same digest as the pieces joined).
std::optional<DownloadContent> download_content(const std::string& generation,
                                                const std::string& serial,
                                                const std::vector<std::string_view>& pieces);
// The same for data digested as it arrived and not held: its size and its hex SHA-256.
std::optional<DownloadContent> download_content(const std::string& generation,
                                                const std::string& serial, std::size_t size,
                                                std::string digest);

// How far an upload got before its run ended.
enum class UploadStage {
    sending,       // sent to S3 without its answer: the object may or may not be there
    stored,        // S3 stored the object
    acknowledged,  // and the stats server answered its completion call with 200
};

struct EarlierUpload {
    std::string key;  // the object in S3
    UploadStage stage;
};

class UploadLedger {
  public:
    // The persistent store (in the process-wide key store) that holds the entries.
    static constexpr const char* kStore = "acknowledgeduploads";

    // The digest that identifies a download's content.
    static std::string digest(std::string_view content);

    // The upload of exactly this content of sensor; none if there was none (or the store
    // cannot be read).
    std::optional<EarlierUpload> find(const std::string& sensor, const std::string& digest) const;
    // The upload of content of sensor (by its digest) under key reached stage.
    void record(const std::string& sensor, const std::string& digest, const std::string& key,
                UploadStage stage);
    // The sensor was sent its erase command: nothing of it is waiting any more.
    void forget(const std::string& sensor);
    // Every entry: sensor -> {"digest", "key", "stage", "at"} (for the support bundle).
    Json entries() const;
};

}  // namespace kelvo
