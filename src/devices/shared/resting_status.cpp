#include "devices/shared/resting_status.h"

#include "core/build_config.h"

namespace kelvo {

namespace {

constexpr const char* kSeparator = " \xC2\xB7 ";  // a middle dot between the facts

std::string fate_text(DataFate fate) {
    switch (fate) {
        case DataFate::clear:
            return {};
        case DataFate::saved:
            return "Data Saved To File";
        case DataFate::kept:
            return "Data Kept On Sensor, Plug In Again";
        case DataFate::incomplete:
            return "Sync Incomplete, Data Kept, Plug In Again";
        case DataFate::kept_offline:
            return "Data Kept On Sensor (Offline Build)";
    }
    return {};
}

}  // namespace

DataFate data_fate(const ClearanceGuard& guard, FateFacts facts) {
    if (facts.erased || guard.may_erase().allowed)
        return facts.erased && facts.saved_to_file ? DataFate::saved : DataFate::clear;
    if (facts.download_incomplete) return DataFate::incomplete;
    return buildconfig().disablenetwork ? DataFate::kept_offline : DataFate::kept;
}

std::string resting_status(DataFate fate, const std::string& charge,
                           const std::vector<std::string>& notes) {
    std::string text = fate_text(fate);
    const auto add = [&](const std::string& fact) {
        if (fact.empty()) return;
        text += (text.empty() ? "" : kSeparator) + fact;
    };
    // Beside kept data "Ready" would read as a finished sync; it says no more than that the
    // sensor is not charging, which the spinner shows too.
    const bool kept = fate != DataFate::clear && fate != DataFate::saved;
    if (!(kept && charge == "Ready")) add(charge);
    for (const std::string& note : notes) add(note);
    return text;
}

}  // namespace kelvo
