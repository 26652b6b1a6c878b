/*
 * Keeps one process-wide choice in an atomic: the first question settles it from the environment,
 * and a setter or a scope overrides it.
 */
#include "engine/strict_tables.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace kelvo {

namespace {

// -1: not chosen yet; 0 or 1: the choice.
std::atomic<int>& choice() {
    static std::atomic<int> value{-1};
    return value;
}

bool from_environment() {
    const char* value = std::getenv("KELVOSYNC_STRICT_TABLES");
    return value && std::strcmp(value, "1") == 0;
}

}  // namespace

bool strict_tables() {
    int value = choice().load();
    if (value < 0) {
        value = from_environment() ? 1 : 0;
        int unset = -1;
        // If another thread chose in the meantime, the exchange fails and loads that choice into
        // unset, which then wins over the environment.
        if (!choice().compare_exchange_strong(unset, value)) value = unset;
    }
    return value == 1;
}

void set_strict_tables(std::optional<bool> strict) {
    choice().store(strict ? (*strict ? 1 : 0) : -1);
}

ScopedStrictTables::ScopedStrictTables(bool strict) : before_(strict_tables()) {
    set_strict_tables(strict);
}

ScopedStrictTables::~ScopedStrictTables() {
    // Stores a definite yes or no, even when nothing had been chosen before the scope.
    set_strict_tables(before_);
}

}  // namespace kelvo
