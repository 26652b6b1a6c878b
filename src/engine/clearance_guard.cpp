/*
 * Collects what a run establishes about one sensor's download, upload and saved file, and derives
 * from it whether an erase command may go out. The recording methods overwrite fields, so a later
 * fact can withdraw an earlier one, and may_erase() works the verdict out afresh at each call.
 * Both erase methods go through decide_and_log(), and data_fact() uses the same verdict for the
 * row. UploadLedger carries the upload's stage from one run to the next; its exceptions end in a
 * warning here. The fields have no lock, so calls must not overlap.
 */
#include "engine/clearance_guard.h"

#include <utility>

#include "core/logger.h"
#include "core/queue_network.h"
#include "engine/upload_ledger.h"

namespace kelvo {

namespace {
std::string count_of(std::uint64_t received, const std::optional<std::uint64_t>& expected) {
    return std::to_string(received) + " of " + (expected ? std::to_string(*expected) : "?");
}
}  // namespace

ClearanceGuard::ClearanceGuard(Log info, Log warn, std::string rowqname)
    : info_(std::move(info)), warn_(std::move(warn)), rowqname_(std::move(rowqname)) {
    // Filling in empty loggers here lets later code call them unchecked; calling an empty
    // std::function would throw.
    if (!info_) info_ = [](const std::string& msg) { Logger("ClearanceGuard").info(msg); };
    if (!warn_) warn_ = [](const std::string& msg) { Logger("ClearanceGuard").warning(msg); };
}

void ClearanceGuard::started_in_bootloader() {
    // No method clears this flag, not even a new download, so a row already told "uploaded" goes
    // back to "kept".
    bootloader_ = true;
    report_data();
}

void ClearanceGuard::download_complete(std::uint64_t received,
                                       std::optional<std::uint64_t> expected,
                                       std::uint64_t rejected,
                                       std::optional<DownloadContent> content) {
    // Without a sensor id, a digest and at least one received unit, the ledger is neither searched
    // nor written for this download, as nothing would tie an entry to it.
    if (content && (content->sensor.empty() || content->digest.empty() || received == 0))
        content.reset();
    std::optional<EarlierUpload> earlier;
    if (content) {
        try {
            earlier = UploadLedger().find(content->sensor, content->digest);
        } catch (const std::exception& e) {
            // A failed lookup leaves earlier empty, so the download is treated as one that no
            // earlier run uploaded.
            warn_(std::string("acknowledged uploads could not be read: ") + e.what());
        }
    }
    download_ = Download{true, received, expected, rejected, {}, std::move(content), earlier};
    stored_key_.reset();
    // Only the stored stage fills stored_key_: a sending entry proves nothing, and an acknowledged
    // one is matched in may_erase() by a rule that requires stored_key_ to be empty.
    if (earlier && earlier->stage == UploadStage::stored) stored_key_ = earlier->key;
    failed_upload_.reset();
    acknowledged_.reset();
    saved_.reset();
    erased_ = false;
    report_data();
}

void ClearanceGuard::download_incomplete(std::uint64_t received,
                                         std::optional<std::uint64_t> expected,
                                         const std::string& why) {
    download_ = Download{false, received, expected, 0, why, std::nullopt, std::nullopt};
    stored_key_.reset();
    failed_upload_.reset();
    acknowledged_.reset();
    saved_.reset();
    erased_ = false;
    report_data();
}

void ClearanceGuard::upload_sending(const std::string& key) {
    remember(key, UploadStage::sending);
}

void ClearanceGuard::upload_stored(const std::string& key) {
    stored_key_ = key;
    failed_upload_.reset();
    // An acknowledgement counts only if it comes after the store: one recorded before is dropped
    // here, even for the same key.
    acknowledged_.reset();
    remember(key, UploadStage::stored);
    report_data();
}

void ClearanceGuard::remember(const std::string& key, UploadStage stage) const {
    if (!download_ || !download_->complete || !download_->content) return;
    try {
        UploadLedger().record(download_->content->sensor, download_->content->digest, key, stage);
    } catch (const std::exception& e) {
        // Only a second copy at the next plug-in is at stake.
        warn_(std::string("the upload could not be remembered: ") + e.what());
    }
}

void ClearanceGuard::upload_failed(const std::string& key, const std::string& why) {
    stored_key_.reset();
    acknowledged_.reset();
    failed_upload_ = key + ": " + why;
    report_data();
}

void ClearanceGuard::upload_name_taken(const std::string& key) {
    upload_failed(key, "another object holds the name");
    // Only the copy loaded with the download is dropped, which makes unanswered_upload_key()
    // return none; the ledger is not touched. The failure stays recorded until a store or a new
    // download clears it.
    if (download_ && download_->earlier && download_->earlier->stage == UploadStage::sending &&
        download_->earlier->key == key)
        download_->earlier.reset();
}

std::optional<std::string> ClearanceGuard::download_digest() const {
    if (!download_ || !download_->complete || !download_->content) return std::nullopt;
    return download_->content->digest;
}

void ClearanceGuard::upload_acknowledged(const std::string& key, int code) {
    acknowledged_ = std::make_pair(key, code);
    // A 200 for a key other than the stored one leaves the ledger entry as it is.
    if (code == 200 && stored_key_ && *stored_key_ == key) remember(key, UploadStage::acknowledged);
    // The stats server refuses to take the earlier run's object: the next plug-in uploads the
    // download anew rather than asking for that object again and again.
    const bool earlier = download_ && download_->earlier &&
                         download_->earlier->stage == UploadStage::stored &&
                         download_->earlier->key == key;
    // A 404 therefore forgets the entry, while a 503 keeps it so that the next run can ask again.
    if (earlier && code >= 400 && code < 500) forget_remembered();
    report_data();
}

std::optional<EarlierUpload> ClearanceGuard::earlier_upload() const {
    if (!download_ || !download_->complete) return std::nullopt;
    return download_->earlier;
}

std::optional<EarlierUpload> ClearanceGuard::uploaded_earlier() const {
    auto earlier = earlier_upload();
    if (earlier && earlier->stage == UploadStage::sending) return std::nullopt;
    return earlier;
}

std::optional<std::string> ClearanceGuard::unanswered_upload_key() const {
    const auto earlier = earlier_upload();
    if (!earlier || earlier->stage != UploadStage::sending) return std::nullopt;
    return earlier->key;
}

void ClearanceGuard::saved_file(const std::string& path, std::uint64_t written,
                                std::uint64_t expected) {
    saved_ = Saved{path, written, expected};
    report_data();
}

EraseDecision ClearanceGuard::may_erase() const {
    auto refuse = [](std::string why) { return EraseDecision{false, std::move(why)}; };
    auto allow = [](std::string why) { return EraseDecision{true, std::move(why)}; };

    if (bootloader_) return refuse("the sensor answered from its bootloader in this run");
    if (!download_) return refuse("no download in this run");
    const Download& d = *download_;
    if (!d.complete) {
        return refuse("the download did not reach its end (" + count_of(d.received, d.expected) +
                      (d.why.empty() ? ")" : "): " + d.why));
    }
    if (d.rejected > 0)
        return refuse(std::to_string(d.rejected) + " records of the download were rejected");
    if (d.expected && d.received < *d.expected)
        return refuse("the download ended short (" + count_of(d.received, d.expected) + ")");
    // A reported figure above zero has already been refused as short, 0 of 40 for instance, so
    // what is left here is a reported zero or no report at all.
    if (d.received == 0) {
        if (d.expected && *d.expected == 0)
            return allow("the sensor reported no data and the download confirmed it");
        return refuse("the download found nothing, but the sensor never reported that it is empty");
    }
    if (saved_) {
        // A saved file settles the matter alone, before the upload facts are looked at. Zero of
        // zero is refused although the counts match.
        if (saved_->expected > 0 && saved_->written == saved_->expected)
            return allow("the download was saved completely to " + saved_->path);
        return refuse("the saved file " + saved_->path + " is incomplete (" +
                      count_of(saved_->written, saved_->expected) + " bytes)");
    }
    // An upload stored or failed in this run takes precedence over the earlier acknowledgement, so
    // the verdict then depends on this run's own facts.
    if (d.earlier && d.earlier->stage == UploadStage::acknowledged && !stored_key_ &&
        !failed_upload_) {
        return allow("exactly this download was uploaded as " + d.earlier->key +
                     " and acknowledged in an earlier run");
    }
    if (failed_upload_) return refuse("the upload failed: " + *failed_upload_);
    if (!stored_key_) return refuse("the download was not uploaded");
    // Comparing the keys keeps an answer for "a" from clearing an upload stored as "b".
    if (!acknowledged_ || acknowledged_->first != *stored_key_)
        return refuse("the upload " + *stored_key_ + " was not acknowledged");
    if (acknowledged_->second != 200) {
        return refuse("the upload " + *stored_key_ + " was acknowledged with code " +
                      std::to_string(acknowledged_->second));
    }
    return allow("the upload " + *stored_key_ + " was acknowledged with code 200");
}

bool ClearanceGuard::decide_and_log(const std::string& command) const {
    const EraseDecision decision = may_erase();
    if (decision.allowed) {
        info_("erase \"" + command + "\" allowed: " + decision.reason);
    } else {
        warn_("erase \"" + command + "\" refused, the sensor keeps its data: " + decision.reason);
    }
    return decision.allowed;
}

void ClearanceGuard::forget_remembered() const {
    if (!download_ || !download_->content) return;
    try {
        UploadLedger().forget(download_->content->sensor);
    } catch (const std::exception& e) {
        warn_(std::string("the remembered upload could not be forgotten: ") + e.what());
    }
}

std::optional<std::string> ClearanceGuard::data_fact() const {
    // Checked first because the facts that allowed the erase remain in place and could still yield
    // "uploaded".
    if (erased_) return "erased";
    if (!download_) return std::nullopt;
    // Everything the sensor held is in S3 and acknowledged: what allows the erase, short of a
    // saved file (not uploaded) or an empty sensor (nothing uploaded).
    if (may_erase().allowed && !saved_ && download_->received > 0) return "uploaded";
    return "kept";
}

void ClearanceGuard::report_data() const {
    if (rowqname_.empty()) return;
    const std::optional<std::string> fact = data_fact();
    // Equal facts are not sent twice: a second download after "kept" puts nothing new in the
    // queue.
    if (!fact || fact == reported_) return;
    reported_ = fact;
    qnet().put(rowqname_, make_call("set_data", Json::array({*fact})));
}

bool ClearanceGuard::erase(const std::string& command, const std::function<void()>& send) const {
    if (!decide_and_log(command)) return false;
    send();
    // If send throws, neither this flag nor the ledger changes, so the row keeps its last fact and
    // the next run can still recognise the upload.
    erased_ = true;
    report_data();
    forget_remembered();
    return true;
}

// The parameters are taken by value so that they live in the coroutine frame across the await;
// references could dangle by then.
asio::awaitable<bool> ClearanceGuard::erase_async(
    std::string command, std::function<asio::awaitable<void>()> send) const {
    if (!decide_and_log(command)) co_return false;
    co_await send();
    erased_ = true;
    report_data();
    forget_remembered();
    co_return true;
}

}  // namespace kelvo
