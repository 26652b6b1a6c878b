/*
 * Remembers per sensor how far the upload of its data got, in the process-wide key store.
 * download_content builds the identity of a download, record saves its digest, object key and
 * stage under the sensor, and find gives key and stage back only when the digest matches. forget
 * drops the entry once the sensor is to be erased.
 */
#include "engine/upload_ledger.h"

#include <utility>

#include "cloud/sigv4.h"
#include "core/global_pickle.h"
#include "core/utc_time.h"

namespace kelvo {

namespace {
// record writes these names and find reads them back, so a changed name makes entries stored
// earlier count as no upload.
constexpr std::pair<UploadStage, const char*> kStageNames[] = {
    {UploadStage::sending, "sending"},
    {UploadStage::stored, "stored"},
    {UploadStage::acknowledged, "acknowledged"},
};
}  // namespace

std::optional<DownloadContent> download_content(const std::string& generation,
                                                const std::string& serial, std::string_view data) {
    if (serial.empty() || data.empty()) return std::nullopt;
    // Generation "kelvo2" and serial "0042" give the sensor "kelvo2:0042".
    return DownloadContent{generation + ":" + serial, UploadLedger::digest(data)};
}

std::optional<DownloadContent> download_content(const std::string& generation,
                                                const std::string& serial,
                                                const std::vector<std::string_view>& pieces) {
    std::size_t size = 0;
    for (std::string_view piece : pieces) size += piece.size();
    // The summed size decides, not the number of pieces: a list of empty pieces counts as no data.
    if (serial.empty() || size == 0) return std::nullopt;
    return DownloadContent{generation + ":" + serial, sha256_hex(pieces)};
}

std::optional<DownloadContent> download_content(const std::string& generation,
                                                const std::string& serial, std::size_t size,
                                                std::string digest) {
    if (serial.empty() || size == 0) return std::nullopt;
    // The digest is taken as given; it must have the form UploadLedger::digest produces, or find
    // will not match it.
    return DownloadContent{generation + ":" + serial, std::move(digest)};
}

std::string UploadLedger::digest(std::string_view content) {
    return sha256_hex(content);
}

std::optional<EarlierUpload> UploadLedger::find(const std::string& sensor,
                                                const std::string& digest) const {
    const Json entry = GlobalPickle().getkey(kStore, sensor);
    if (!entry.is_object() || entry.value("digest", "") != digest) return std::nullopt;
    const Json key = entry.value("key", Json());
    if (!key.is_string() || key.get<std::string>().empty()) return std::nullopt;
    const Json stage = entry.value("stage", Json());
    for (const auto& [value, name] : kStageNames)
        if (stage == name) return EarlierUpload{key.get<std::string>(), value};
    return std::nullopt;
}

void UploadLedger::record(const std::string& sensor, const std::string& digest,
                          const std::string& key, UploadStage stage) {
    // A stage missing from the table would be saved under this empty name, which find turns down.
    const char* stage_name = "";
    for (const auto& [value, name] : kStageNames)
        if (value == stage) stage_name = name;
    GlobalPickle().setkey(
        kStore, sensor,
        Json{{"digest", digest}, {"key", key}, {"stage", stage_name}, {"at", UtcTime().getstr()}});
}

Json UploadLedger::entries() const {
    return GlobalPickle().get(kStore);
}

void UploadLedger::forget(const std::string& sensor) {
    GlobalPickle().delkey(kStore, sensor);
}

}  // namespace kelvo
