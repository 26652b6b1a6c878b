#include "engine/clearance_guard.h"

#include <utility>

#include "core/logger.h"

namespace kelvo {

namespace {
std::string count_of(std::uint64_t received, const std::optional<std::uint64_t>& expected) {
    return std::to_string(received) + " of " + (expected ? std::to_string(*expected) : "?");
}
}  // namespace

ClearanceGuard::ClearanceGuard(Log info, Log warn)
    : info_(std::move(info)), warn_(std::move(warn)) {
    if (!info_) info_ = [](const std::string& msg) { Logger("ClearanceGuard").info(msg); };
    if (!warn_) warn_ = [](const std::string& msg) { Logger("ClearanceGuard").warning(msg); };
}

void ClearanceGuard::started_in_bootloader() {
    bootloader_ = true;
}

void ClearanceGuard::download_complete(std::uint64_t received,
                                       std::optional<std::uint64_t> expected,
                                       std::uint64_t rejected) {
    download_ = Download{true, received, expected, rejected, {}};
    stored_key_.reset();
    failed_upload_.reset();
    acknowledged_.reset();
    saved_.reset();
}

void ClearanceGuard::download_incomplete(std::uint64_t received,
                                         std::optional<std::uint64_t> expected,
                                         const std::string& why) {
    download_ = Download{false, received, expected, 0, why};
    stored_key_.reset();
    failed_upload_.reset();
    acknowledged_.reset();
    saved_.reset();
}

void ClearanceGuard::upload_stored(const std::string& key) {
    stored_key_ = key;
    failed_upload_.reset();
    acknowledged_.reset();
}

void ClearanceGuard::upload_failed(const std::string& key, const std::string& why) {
    stored_key_.reset();
    acknowledged_.reset();
    failed_upload_ = key + ": " + why;
}

void ClearanceGuard::upload_acknowledged(const std::string& key, int code) {
    acknowledged_ = std::make_pair(key, code);
}

void ClearanceGuard::saved_file(const std::string& path, std::uint64_t written,
                                std::uint64_t expected) {
    saved_ = Saved{path, written, expected};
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
    if (d.received == 0) {
        if (d.expected && *d.expected == 0)
            return allow("the sensor reported no data and the download confirmed it");
        return refuse("the download found nothing, but the sensor never reported that it is empty");
    }
    if (saved_) {
        if (saved_->expected > 0 && saved_->written == saved_->expected)
            return allow("the download was saved completely to " + saved_->path);
        return refuse("the saved file " + saved_->path + " is incomplete (" +
                      count_of(saved_->written, saved_->expected) + " bytes)");
    }
    if (failed_upload_) return refuse("the upload failed: " + *failed_upload_);
    if (!stored_key_) return refuse("the download was not uploaded");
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

bool ClearanceGuard::erase(const std::string& command, const std::function<void()>& send) const {
    if (!decide_and_log(command)) return false;
    send();
    return true;
}

asio::awaitable<bool> ClearanceGuard::erase_async(
    std::string command, std::function<asio::awaitable<void>()> send) const {
    if (!decide_and_log(command)) co_return false;
    co_await send();
    co_return true;
}

}  // namespace kelvo
