/*
 * Keeps port ids in two parallel vectors, devices_ as given and lowered_ for comparison, which
 * change together under one mutex so that the same index describes the same entry in both.
 */
#include "engine/device_list.h"

#include <algorithm>

namespace kelvo {

std::string lower_text(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        // Bytes outside A to Z pass unchanged whatever the locale: "COM3" becomes "com3".
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    });
    return text;
}

void DeviceList::set(const std::vector<std::string>& devices) {
    std::vector<std::string> kept;
    std::vector<std::string> lowered;
    for (const std::string& device : devices) {
        std::string low = lower_text(device);
        if (std::find(lowered.begin(), lowered.end(), low) != lowered.end()) continue;
        kept.push_back(device);
        lowered.push_back(std::move(low));
    }
    // The new vectors are complete before the lock is taken, so readers wait only for the two
    // moves.
    std::lock_guard lock(lock_);
    devices_ = std::move(kept);
    lowered_ = std::move(lowered);
}

void DeviceList::append(const std::string& device) {
    std::string low = lower_text(device);
    // Search and insertion share one lock; otherwise two threads could both miss the entry and add
    // it twice.
    std::lock_guard lock(lock_);
    if (std::find(lowered_.begin(), lowered_.end(), low) != lowered_.end()) return;
    devices_.push_back(device);
    lowered_.push_back(std::move(low));
}

bool DeviceList::contains(const std::string& device) const {
    const std::string low = lower_text(device);
    std::lock_guard lock(lock_);
    return std::find(lowered_.begin(), lowered_.end(), low) != lowered_.end();
}

std::vector<std::string> DeviceList::devices() const {
    std::lock_guard lock(lock_);
    return devices_;
}

DeviceList& devicelist() {
    static DeviceList list;
    return list;
}

void reset_devicelist() {
    devicelist().set({});
}

}  // namespace kelvo
