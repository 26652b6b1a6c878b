#include "serial/held_ftdi_chips.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

namespace kelvo {
namespace {

std::mutex lock_;
std::map<std::string, int>& holds() {
    static std::map<std::string, int> map;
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
    ++holds()[folded(serial)];
}

void release_ftdi_chip(const std::string& serial) {
    std::lock_guard guard(lock_);
    auto it = holds().find(folded(serial));
    if (it == holds().end()) return;
    if (--it->second <= 0) holds().erase(it);
}

bool is_ftdi_chip_held(const std::string& serial) {
    std::lock_guard guard(lock_);
    return holds().count(folded(serial)) != 0;
}

void reset_held_ftdi_chips() {
    std::lock_guard guard(lock_);
    holds().clear();
}

}  // namespace kelvo
