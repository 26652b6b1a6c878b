// A stand-in for the vendor's D2XX library, built by the tests: the functions of the
// programmer's guide over in-memory chips, plus standin_* calls through which a test plugs
// chips, scripts replies and reads back what was done.
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

using Dword = std::uint32_t;
using Status = std::uint32_t;

constexpr Status kOk = 0, kInvalidHandle = 1, kNotFound = 2, kNotOpened = 3, kInvalidParameter = 6;

// State of one chip. Unplugging clears present but keeps the entry, so tests can still read what
// was done to it. rx holds bytes waiting for FT_Read, and written gathers what FT_Write has sent
// since the chip was added.
struct Chip {
    std::string serial;
    bool present = true;
    bool open = false;
    std::uint16_t eeprom[128] = {};
    std::string rx;
    std::string written;
    std::string trigger;
    std::string reply;
    std::map<std::string, long> last;  // "baud", "mask", "mode", "bits", ...
};

std::mutex mutex;
// The address of a map element serves as the chip's handle; std::map keeps it stable while other
// chips are added, and standin_reset ends it.
std::map<std::string, Chip>& chips() {
    static std::map<std::string, Chip> all;
    return all;
}

// Compares addresses without following the handle, so null or a handle from before a reset is not
// dereferenced. An unplugged or closed chip also yields nullptr.
Chip* chip_of(void* handle) {
    auto* chip = static_cast<Chip*>(handle);
    for (auto& [serial, candidate] : chips()) {
        if (&candidate == chip) return candidate.present && candidate.open ? chip : nullptr;
    }
    return nullptr;
}

// Declares lock and chip in the calling function, which must name its parameter handle; the mutex
// stays held until that function returns.
#define HANDLE_OR_FAIL            \
    std::lock_guard lock(mutex);  \
    Chip* chip = chip_of(handle); \
    if (!chip) return kInvalidHandle;

}  // namespace

extern "C" {

void standin_reset() {
    std::lock_guard lock(mutex);
    chips().clear();
}
void standin_add(const char* serial) {
    std::lock_guard lock(mutex);
    chips()[serial].serial = serial;
}
void standin_unplug(const char* serial) {
    std::lock_guard lock(mutex);
    chips().at(serial).present = false;
}
// The length is passed so that the reply may contain zero bytes; the trigger ends at its first
// one.
void standin_reply(const char* serial, const char* trigger, const char* reply, unsigned length) {
    std::lock_guard lock(mutex);
    Chip& chip = chips().at(serial);
    chip.trigger = trigger;
    chip.reply.assign(reply, length);
}
long standin_last(const char* serial, const char* what) {
    std::lock_guard lock(mutex);
    const Chip& chip = chips().at(serial);
    const auto found = chip.last.find(what);
    // -1 means never recorded, which tells it apart from a recorded 0.
    return found == chip.last.end() ? -1 : found->second;
}
unsigned standin_eeprom(const char* serial, unsigned address) {
    std::lock_guard lock(mutex);
    return chips().at(serial).eeprom[address];
}
int standin_is_open(const char* serial) {
    std::lock_guard lock(mutex);
    return chips().at(serial).open ? 1 : 0;
}

Status FT_ListDevices(void* arg1, void* arg2, Dword flags) {
    std::lock_guard lock(mutex);
    Dword count = 0;
    for (const auto& [serial, chip] : chips()) count += chip.present ? 1 : 0;
    // These flags ask for the count alone, through arg1. The other accepted value fills an array
    // of buffers in arg1 and puts the number filled in arg2.
    if (flags == 0x80000000u) {
        *static_cast<Dword*>(arg1) = count;
        return kOk;
    }
    if (flags != (0x20000000u | 1u)) return kInvalidParameter;
    char** buffers = static_cast<char**>(arg1);
    Dword k = 0;
    for (const auto& [serial, chip] : chips()) {
        if (!chip.present) continue;
        // The caller's array ends with a null pointer, so fewer buffers than chips cuts the list
        // short.
        if (buffers[k] == nullptr) break;
        std::strncpy(buffers[k], serial.c_str(), 63);
        ++k;
    }
    *static_cast<Dword*>(arg2) = k;
    return kOk;
}

Status FT_OpenEx(void* arg1, Dword flags, void** handle) {
    std::lock_guard lock(mutex);
    if (flags != 1) return kInvalidParameter;
    const auto found = chips().find(static_cast<const char*>(arg1));
    if (found == chips().end() || !found->second.present) return kNotFound;
    if (found->second.open) return kNotOpened;
    found->second.open = true;
    ++found->second.last["opens"];
    *handle = &found->second;
    return kOk;
}

Status FT_Close(void* handle) {
    HANDLE_OR_FAIL
    chip->open = false;
    return kOk;
}
Status FT_SetBaudRate(void* handle, unsigned long baud) {
    HANDLE_OR_FAIL
    chip->last["baud"] = static_cast<long>(baud);
    return kOk;
}
Status FT_SetDataCharacteristics(void* handle, unsigned char bits, unsigned char stop,
                                 unsigned char parity) {
    HANDLE_OR_FAIL
    chip->last["bits"] = bits;
    chip->last["stop"] = stop;
    chip->last["parity"] = parity;
    return kOk;
}
// Records the sum, so a stored 0 proves that flow, xon and xoff were all 0.
Status FT_SetFlowControl(void* handle, std::uint16_t flow, unsigned char xon, unsigned char xoff) {
    HANDLE_OR_FAIL
    chip->last["flow"] = flow + xon + xoff;
    return kOk;
}
Status FT_GetStatus(void* handle, Dword* rx, Dword* tx, Dword* events) {
    HANDLE_OR_FAIL
    *rx = static_cast<Dword>(chip->rx.size());
    *tx = 0;
    *events = 0;
    return kOk;
}
Status FT_GetQueueStatus(void* handle, Dword* rx) {
    HANDLE_OR_FAIL
    *rx = static_cast<Dword>(chip->rx.size());
    return kOk;
}
// Does not wait: takes the bytes present, up to count, and may return 0 of them with kOk.
Status FT_Read(void* handle, void* buffer, Dword count, Dword* got) {
    HANDLE_OR_FAIL
    const std::size_t n = std::min<std::size_t>(count, chip->rx.size());
    std::memcpy(buffer, chip->rx.data(), n);
    chip->rx.erase(0, n);
    *got = static_cast<Dword>(n);
    return kOk;
}
Status FT_Write(void* handle, void* buffer, Dword count, Dword* put) {
    HANDLE_OR_FAIL
    chip->written.append(static_cast<const char*>(buffer), count);
    const std::string& w = chip->written;
    // Matches the end of everything written so far, so a trigger split over two writes still
    // fires: "ve" and then "r\n" completes "ver\n". The trigger stays set and fires again on its
    // next match.
    if (!chip->trigger.empty() && w.size() >= chip->trigger.size() &&
        w.compare(w.size() - chip->trigger.size(), chip->trigger.size(), chip->trigger) == 0) {
        chip->rx += chip->reply;
    }
    *put = count;
    return kOk;
}
// Bit 0 of the mask drops unread input. The written text stays, whatever the mask.
Status FT_Purge(void* handle, unsigned long mask) {
    HANDLE_OR_FAIL
    if (mask & 1) chip->rx.clear();
    chip->last["purge"] = static_cast<long>(mask);
    return kOk;
}
// Only counts: the chip stays open and keeps its serial, so closing the handle is left to the
// caller.
Status FT_CyclePort(void* handle) {
    HANDLE_OR_FAIL
    ++chip->last["cycles"];
    return kOk;
}
Status FT_SetBitMode(void* handle, unsigned char mask, unsigned char mode) {
    HANDLE_OR_FAIL
    chip->last["mask"] = mask;
    chip->last["mode"] = mode;
    return kOk;
}
// Derived from the last mask: after 184, or 0xB8, it gives 0x08.
Status FT_GetBitMode(void* handle, unsigned char* mode) {
    HANDLE_OR_FAIL
    *mode = static_cast<unsigned char>(chip->last["mask"] & 0x0F);
    return kOk;
}
Status FT_ReadEE(void* handle, Dword offset, std::uint16_t* value) {
    HANDLE_OR_FAIL
    if (offset >= 128) return kInvalidParameter;
    *value = chip->eeprom[offset];
    return kOk;
}
Status FT_WriteEE(void* handle, Dword offset, std::uint16_t value) {
    HANDLE_OR_FAIL
    if (offset >= 128) return kInvalidParameter;
    // Writing the serial's words does not rename the chip, which stays under the key it was added
    // with.
    chip->eeprom[offset] = value;
    return kOk;
}
Status FT_ResetDevice(void* handle) {
    HANDLE_OR_FAIL
    return kOk;
}
Status FT_ResetPort(void* handle) {
    HANDLE_OR_FAIL
    return kOk;
}
Status FT_SetRts(void* handle) {
    HANDLE_OR_FAIL
    chip->last["rts"] = 1;
    return kOk;
}
Status FT_ClrRts(void* handle) {
    HANDLE_OR_FAIL
    chip->last["rts"] = 0;
    return kOk;
}

}  // extern "C"
