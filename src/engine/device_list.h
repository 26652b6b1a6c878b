#pragma once
// The port ids that the last discovery poll found, for the state machines' unplug checks.
// Entries compare by their lower-case text: the list never holds two entries that differ
// only in case, and lookups ignore case.
#include <mutex>
#include <string>
#include <vector>

namespace kelvo {

class DeviceList {
  public:
    // Replaces the whole content, keeping the first of entries that differ only in case.
    void set(const std::vector<std::string>& devices);
    // Adds an entry unless the list holds it.
    void append(const std::string& device);
    bool contains(const std::string& device) const;
    std::vector<std::string> devices() const;

  private:
    mutable std::mutex lock_;
    std::vector<std::string> devices_;
    std::vector<std::string> lowered_;
};

// The process-wide list.
DeviceList& devicelist();
// Empties the process-wide list (tests).
void reset_devicelist();

// ASCII lower case.
std::string lower_text(std::string text);

}  // namespace kelvo
