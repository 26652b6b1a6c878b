#pragma once
// Every sensor fault the control API takes, in one table: whether it can stand (hold for the
// replies to come until cleared or used up), whether it can be aimed at one moment, where an
// aimed one can hit, and how its request is read. A new fault is one entry here plus the
// place in a sensor that consults it.
#include <string>
#include <vector>

#include "http_util.h"

namespace kelvo::sim {

struct AimedFault;
struct Faults;

struct FaultKind {
    const char* kind;
    // Reads a standing request into the sensor's faults; null: the fault is only aimed.
    void (*read_standing)(const Json& request, Faults& faults);
    // Where an aimed one can hit: transfer places ("dump", "ota", "mga", "page", "chunk"),
    // "after" or "before" a command; empty: it cannot be aimed.
    std::vector<std::string> hits;
    // Reads the members of an aimed request beyond the aim (may be null).
    void (*read_aimed)(const Json& request, AimedFault& fault);
};

const std::vector<FaultKind>& fault_kinds();
// Null for a kind no entry names.
const FaultKind* find_fault_kind(const std::string& kind);

// Reads a fault request {"kind": ..., ...} as an aimed fault. A request is aimed when it names
// an aim ("at", "after", "before") or its kind cannot stand. Throws std::invalid_argument on a
// bad request.
bool is_aimed_request(const Json& request);
AimedFault read_aimed_fault(const Json& request);
// Applies a standing fault request to `faults`. Throws std::invalid_argument.
void read_standing_fault(const Json& request, Faults& faults);

}  // namespace kelvo::sim
