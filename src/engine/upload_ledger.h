#pragma once
// Uploads that S3 stored (and the stats server may have acknowledged) whose sensor has not
// been erased since, kept across plug-ins and program runs. A sensor unplugged (or a program
// ended) between its upload and its erase command still holds exactly the data of that
// upload; at its next plug-in the same download is recognised by its digest, and the object
// already in S3 is used instead of a second copy: it is erased at once when the upload was
// acknowledged, and after the completion call for the same object when it was not.
//
// One entry per sensor: its memory only grows until it is erased, so an earlier upload that
// differs from the current download never stands for it.
#include <optional>
#include <string>
#include <string_view>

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

struct EarlierUpload {
    std::string key;    // the object in S3
    bool acknowledged;  // the stats server answered its completion call with 200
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
    // S3 stored content of sensor (by its digest) under key; acknowledged: the stats server
    // answered the completion call for it with 200.
    void record(const std::string& sensor, const std::string& digest, const std::string& key,
                bool acknowledged);
    // The sensor was sent its erase command: nothing of it is waiting any more.
    void forget(const std::string& sensor);
};

}  // namespace kelvo
