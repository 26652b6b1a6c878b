/*
 * Counts the links holding each chip and notes when the last one let go. Holding and releasing
 * move the count; the query says yes while it is above zero and during the grace time after. All
 * share one table under one lock.
 */
#include "serial/held_chips.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

namespace kelvo {
namespace {

using Clock = std::chrono::steady_clock;

struct Hold {
    int links = 0;
    Clock::time_point released{};
};

struct HeldChips {
    std::mutex lock;
    std::map<std::string, Hold> chips;
    Clock::duration grace = std::chrono::seconds(2);
};

HeldChips& held() {
    static HeldChips chips;
    return chips;
}

// Folds only A to Z, so the key doesn't depend on the locale.
std::string key_of(std::string serial) {
    std::transform(serial.begin(), serial.end(), serial.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    });
    return serial;
}

}  // namespace

void hold_chip(const std::string& ftdiserial) {
    HeldChips& chips = held();
    std::lock_guard guard(chips.lock);
    ++chips.chips[key_of(ftdiserial)].links;
}

void release_chip(const std::string& ftdiserial) {
    HeldChips& chips = held();
    std::lock_guard guard(chips.lock);
    auto it = chips.chips.find(key_of(ftdiserial));
    // A release without a hold is ignored, so the count never drops below zero.
    if (it == chips.chips.end() || it->second.links == 0) return;
    if (--it->second.links == 0) it->second.released = Clock::now();
}

bool chip_is_held(const std::string& ftdiserial) {
    HeldChips& chips = held();
    std::lock_guard guard(chips.lock);
    auto it = chips.chips.find(key_of(ftdiserial));
    if (it == chips.chips.end()) return false;
    if (it->second.links > 0) return true;
    // With 2 seconds of grace, a chip released 1.5 seconds ago still counts as held; after that
    // its entry is dropped.
    if (Clock::now() - it->second.released < chips.grace) return true;
    chips.chips.erase(it);
    return false;
}

void reset_held_chips(double grace_seconds) {
    HeldChips& chips = held();
    std::lock_guard guard(chips.lock);
    chips.chips.clear();
    // A negative grace is taken as zero.
    chips.grace = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::max(0.0, grace_seconds)));
}

}  // namespace kelvo
