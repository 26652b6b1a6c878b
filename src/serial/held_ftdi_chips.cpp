/*
 * Keeps a count of holds per chip, keyed by the serial in lower case, with the time of the last
 * release. FtdiLink takes a hold before it opens a chip and gives it back after closing, and the
 * queries read the same map under the same lock.
 */
#include "serial/held_ftdi_chips.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>

namespace kelvo {
namespace {

using Clock = std::chrono::steady_clock;

struct Hold {
    int count = 0;
    Clock::time_point released{};
};

std::mutex lock_;
double grace_ = kFtdiReleaseGrace;
std::map<std::string, Hold>& holds() {
    static std::map<std::string, Hold> map;
    return map;
}

std::string folded(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

void hold_ftdi_chip(const std::string& serial) {
    std::lock_guard guard(lock_);
    ++holds()[folded(serial)].count;
}

void release_ftdi_chip(const std::string& serial, bool reattaching) {
    std::lock_guard guard(lock_);
    auto it = holds().find(folded(serial));
    // Surplus releases are ignored, so they can't cancel a later hold.
    if (it == holds().end() || it->second.count == 0) return;
    // Only the release that brings the count to zero starts the grace: of two holds, the first
    // release leaves the time alone. Without reattaching no new time is noted.
    if (--it->second.count == 0 && reattaching) it->second.released = Clock::now();
}

bool is_ftdi_chip_held(const std::string& serial) {
    std::lock_guard guard(lock_);
    auto it = holds().find(folded(serial));
    if (it == holds().end()) return false;
    if (it->second.count > 0) return true;
    return std::chrono::duration<double>(Clock::now() - it->second.released).count() < grace_;
}

int ftdi_chip_holds(const std::string& serial) {
    std::lock_guard guard(lock_);
    auto it = holds().find(folded(serial));
    return it == holds().end() ? 0 : it->second.count;
}

std::vector<std::pair<std::string, int>> ftdi_chips_held() {
    std::lock_guard guard(lock_);
    std::vector<std::pair<std::string, int>> held;
    // Released chips stay in the map for their release time, so zero counts are skipped.
    for (const auto& [serial, hold] : holds())
        if (hold.count > 0) held.emplace_back(serial, hold.count);
    return held;
}

void set_ftdi_release_grace(double seconds) {
    std::lock_guard guard(lock_);
    grace_ = seconds;
}

void reset_held_ftdi_chips() {
    std::lock_guard guard(lock_);
    holds().clear();
    grace_ = kFtdiReleaseGrace;
}

}  // namespace kelvo
