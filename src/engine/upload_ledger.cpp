#include "engine/upload_ledger.h"

#include "cloud/sigv4.h"
#include "core/global_pickle.h"
#include "core/utc_time.h"

namespace kelvo {

std::optional<DownloadContent> download_content(const std::string& generation,
                                                const std::string& serial, std::string_view data) {
    if (serial.empty() || data.empty()) return std::nullopt;
    return DownloadContent{generation + ":" + serial, UploadLedger::digest(data)};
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
    return EarlierUpload{key.get<std::string>(), entry.value("acknowledged", false) == true};
}

void UploadLedger::record(const std::string& sensor, const std::string& digest,
                          const std::string& key, bool acknowledged) {
    GlobalPickle().setkey(kStore, sensor,
                          Json{{"digest", digest},
                               {"key", key},
                               {"acknowledged", acknowledged},
                               {"at", UtcTime().getstr()}});
}

void UploadLedger::forget(const std::string& sensor) {
    GlobalPickle().delkey(kStore, sensor);
}

}  // namespace kelvo
