/*
 * Puts the vendor's C functions behind the Ftd2xxLibrary and Ftd2xxDevice interfaces. Loading
 * builds one Api, the library plus its function pointers; listing and opening call through it, and
 * every opened device keeps a share of it. A device operation gets its handle from h(), which
 * refuses a closed device, and hands the returned status to check(), which turns anything but
 * FT_OK into an Ftd2xxError. Closing is the exception: it may be repeated and reports no failure.
 */
#include "serial/ftd2xx_vendor.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/shared_library.h"

namespace kelvo {
namespace {

// Types of the programmer's guide. Status codes are small, so reading the status as 32 bits
// is right whatever width the library gives it; by-value ULONG arguments go as unsigned long,
// which the library reads correctly at either width; DWORD and WORD are 32 and 16 bits.
using FtHandle = void*;
using FtStatus = std::uint32_t;
using Dword = std::uint32_t;
using Ulong = unsigned long;
using Word = std::uint16_t;
using Uchar = unsigned char;

constexpr FtStatus kFtOk = 0;
constexpr Dword kOpenBySerialNumber = 1;
// With this flag the first argument of ListDevices receives a count; with kListAll it is an array
// of buffer pointers instead, and kOpenBySerialNumber makes the texts serial numbers.
constexpr Dword kListNumberOnly = 0x80000000u;
constexpr Dword kListAll = 0x20000000u;
constexpr Ulong kPurgeRx = 1;
constexpr Ulong kPurgeTx = 2;
// Bytes offered to the library for each serial in a listing, terminator included.
constexpr std::size_t kSerialBuffer = 64;

}  // namespace

// The loaded library and its entry points. A function that cannot be bound ends the construction
// with an exception, so whoever holds an Api may call its pointers without testing them for null.
struct Ftd2xxVendor::Api {
    explicit Api(const std::string& path) : library(path) {
        library.bind(ListDevices, "FT_ListDevices");
        library.bind(OpenEx, "FT_OpenEx");
        library.bind(Close, "FT_Close");
        library.bind(SetBaudRate, "FT_SetBaudRate");
        library.bind(SetDataCharacteristics, "FT_SetDataCharacteristics");
        library.bind(SetFlowControl, "FT_SetFlowControl");
        library.bind(GetStatus, "FT_GetStatus");
        library.bind(GetQueueStatus, "FT_GetQueueStatus");
        library.bind(Read, "FT_Read");
        library.bind(Write, "FT_Write");
        library.bind(Purge, "FT_Purge");
        library.bind(CyclePort, "FT_CyclePort");
        library.bind(SetBitMode, "FT_SetBitMode");
        library.bind(GetBitMode, "FT_GetBitMode");
        library.bind(ReadEE, "FT_ReadEE");
        library.bind(WriteEE, "FT_WriteEE");
        library.bind(ResetDevice, "FT_ResetDevice");
        library.bind(ResetPort, "FT_ResetPort");
        library.bind(SetRts, "FT_SetRts");
        library.bind(ClrRts, "FT_ClrRts");
    }

    // The pointers below lead into this library and must not be called once the Api is gone, which
    // is why devices share ownership of it.
    SharedLibrary library;
    FtStatus(* ListDevices)(void* arg1, void* arg2, Dword flags) = nullptr;
    FtStatus(* OpenEx)(void* arg1, Dword flags, FtHandle* handle) = nullptr;
    FtStatus(* Close)(FtHandle) = nullptr;
    FtStatus(* SetBaudRate)(FtHandle, Ulong baud) = nullptr;
    FtStatus(* SetDataCharacteristics)(FtHandle, Uchar bits, Uchar stop,
                                                  Uchar parity) = nullptr;
    FtStatus(* SetFlowControl)(FtHandle, std::uint16_t flow, Uchar xon,
                                          Uchar xoff) = nullptr;
    FtStatus(* GetStatus)(FtHandle, Dword* rx, Dword* tx, Dword* events) = nullptr;
    FtStatus(* GetQueueStatus)(FtHandle, Dword* rx) = nullptr;
    FtStatus(* Read)(FtHandle, void* buffer, Dword count, Dword* got) = nullptr;
    FtStatus(* Write)(FtHandle, void* buffer, Dword count, Dword* put) = nullptr;
    FtStatus(* Purge)(FtHandle, Ulong mask) = nullptr;
    FtStatus(* CyclePort)(FtHandle) = nullptr;
    FtStatus(* SetBitMode)(FtHandle, Uchar mask, Uchar mode) = nullptr;
    FtStatus(* GetBitMode)(FtHandle, Uchar* mode) = nullptr;
    FtStatus(* ReadEE)(FtHandle, Dword offset, Word* value) = nullptr;
    FtStatus(* WriteEE)(FtHandle, Dword offset, Word value) = nullptr;
    FtStatus(* ResetDevice)(FtHandle) = nullptr;
    FtStatus(* ResetPort)(FtHandle) = nullptr;
    FtStatus(* SetRts)(FtHandle) = nullptr;
    FtStatus(* ClrRts)(FtHandle) = nullptr;
};

// The status is the index into the table, so the order of the names must stay as it is: 2 gives
// "FT_DEVICE_NOT_FOUND" and 18, the last entry, "FT_OTHER_ERROR". Higher codes keep their number,
// 19 becoming "FT_STATUS 19".
std::string ftd2xx_status_text(unsigned status) {
    static const char* const names[] = {"FT_OK",
                                        "FT_INVALID_HANDLE",
                                        "FT_DEVICE_NOT_FOUND",
                                        "FT_DEVICE_NOT_OPENED",
                                        "FT_IO_ERROR",
                                        "FT_INSUFFICIENT_RESOURCES",
                                        "FT_INVALID_PARAMETER",
                                        "FT_INVALID_BAUD_RATE",
                                        "FT_DEVICE_NOT_OPENED_FOR_ERASE",
                                        "FT_DEVICE_NOT_OPENED_FOR_WRITE",
                                        "FT_FAILED_TO_WRITE_DEVICE",
                                        "FT_EEPROM_READ_FAILED",
                                        "FT_EEPROM_WRITE_FAILED",
                                        "FT_EEPROM_ERASE_FAILED",
                                        "FT_EEPROM_NOT_PRESENT",
                                        "FT_EEPROM_NOT_PROGRAMMED",
                                        "FT_INVALID_ARGS",
                                        "FT_NOT_SUPPORTED",
                                        "FT_OTHER_ERROR"};
    if (status < std::size(names)) return names[status];
    return "FT_STATUS " + std::to_string(status);
}

namespace {

// Status 4 from a read, for example, throws with the text "read: FT_IO_ERROR".
void check(FtStatus status, const char* what) {
    if (status != kFtOk) throw Ftd2xxError(std::string(what) + ": " + ftd2xx_status_text(status));
}

// Owns one open D2XX handle. A null handle_ means closed, and there is no way back from it: a new
// device has to come from openEx.
class VendorDevice : public Ftd2xxDevice {
  public:
    VendorDevice(std::shared_ptr<const Ftd2xxVendor::Api> api, FtHandle handle)
        : api_(std::move(api)), handle_(handle) {}
    // Closes a handle still open; after an explicit close() or a cyclePort() this does nothing.
    ~VendorDevice() override { close(); }

    void setBaudRate(int baud) override {
        check(api_->SetBaudRate(h(), static_cast<Ulong>(baud)), "setBaudRate");
    }
    // The numbers go to the library as they are, in its own coding: FtdiLink passes 8, 0, 0 for 8
    // data bits, 1 stop bit and no parity.
    void setDataCharacteristics(int wordlength, int stopbits, int parity) override {
        check(
            api_->SetDataCharacteristics(h(), static_cast<Uchar>(wordlength),
                                         static_cast<Uchar>(stopbits), static_cast<Uchar>(parity)),
            "setDataCharacteristics");
    }
    void setFlowControl(int flowcontrol, int xon, int xoff) override {
        check(api_->SetFlowControl(h(), static_cast<std::uint16_t>(flowcontrol),
                                   static_cast<Uchar>(xon), static_cast<Uchar>(xoff)),
              "setFlowControl");
    }
    // The three values are dropped; only success or the exception counts. FtdiLink::isOpen uses
    // this as its test for a chip that still answers.
    void getStatus() override {
        Dword rx = 0, tx = 0, events = 0;
        check(api_->GetStatus(h(), &rx, &tx, &events), "getStatus");
    }
    std::size_t getQueueStatus() override {
        Dword rx = 0;
        check(api_->GetQueueStatus(h(), &rx), "getQueueStatus");
        return rx;
    }
    // May return fewer bytes than asked for: with count 10 and 4 received, the buffer shrinks to
    // 4. A count of zero returns before the handle is looked at, so it succeeds on a closed device
    // too.
    std::string read(std::size_t count) override {
        std::string bytes(count, '\0');
        if (count == 0) return bytes;
        Dword got = 0;
        check(api_->Read(h(), bytes.data(), static_cast<Dword>(count), &got), "read");
        // The lower of the two, so that resize can only cut the buffer and never pads it with zero
        // bytes.
        bytes.resize(std::min<std::size_t>(got, count));
        return bytes;
    }
    // Repeats until the library has taken everything: if 6 of 10 bytes go in the first call, the
    // second offers the 4 from offset 6. An exception midway leaves the earlier bytes sent. An
    // empty string makes no call at all.
    void write(const std::string& bytes) override {
        std::string copy = bytes;  // the library takes a non-const buffer
        std::size_t done = 0;
        while (done < copy.size()) {
            Dword put = 0;
            check(
                api_->Write(h(), copy.data() + done, static_cast<Dword>(copy.size() - done), &put),
                "write");
            // Success with no progress would otherwise keep this loop running forever.
            if (put == 0) throw Ftd2xxError("write: device accepted nothing");
            done += put;
        }
    }
    void purge() override { check(api_->Purge(h(), kPurgeRx | kPurgeTx), "purge"); }
    // Cycling makes the chip enumerate again, so the handle is given up and later operations throw
    // until the chip is opened anew. If the cycle itself fails, check() throws first and the
    // handle stays open.
    void cyclePort() override {
        check(api_->CyclePort(h()), "cyclePort");
        close();
    }
    void setBitMode(std::uint8_t mask, std::uint8_t mode) override {
        check(api_->SetBitMode(h(), mask, mode), "setBitMode");
    }
    std::uint8_t getBitMode() override {
        Uchar mode = 0;
        check(api_->GetBitMode(h(), &mode), "getBitMode");
        return mode;
    }
    // Addresses count 16-bit words, not bytes; FtdiLink::readEEProm steps through them one by one.
    std::uint16_t readEE(int address) override {
        Word value = 0;
        check(api_->ReadEE(h(), static_cast<Dword>(address), &value), "readEE");
        return value;
    }
    void writeEE(int address, std::uint16_t value) override {
        check(api_->WriteEE(h(), static_cast<Dword>(address), value), "writeEE");
    }
    void resetDevice() override { check(api_->ResetDevice(h()), "resetDevice"); }
    void resetPort() override { check(api_->ResetPort(h()), "resetPort"); }
    void setRts() override { check(api_->SetRts(h()), "setRts"); }
    void clrRts() override { check(api_->ClrRts(h()), "clrRts"); }
    // The library's status is ignored because the destructor runs this, and an exception leaving a
    // destructor ends the program. Clearing the handle makes a second call harmless.
    void close() override {
        if (!handle_) return;
        api_->Close(handle_);
        handle_ = nullptr;
    }
    // Sleeps at most once and returns whether or not data came, so the caller must check the queue
    // again: 0.5 seconds asked for gives a 2 ms sleep, 0.001 gives 1 ms. Throws on a closed
    // device, through getQueueStatus.
    void waitreadable(double seconds) override {
        // The library offers no blocking wait without an event object; a short sleep between
        // queue checks keeps the exchange from spinning.
        if (getQueueStatus() == 0 && seconds > 0) {
            std::this_thread::sleep_for(std::chrono::duration<double>(std::min(seconds, 0.002)));
        }
    }

  private:
    // Every operation that needs the handle takes it from here, so a null handle never reaches the
    // library.
    FtHandle h() const {
        if (!handle_) throw Ftd2xxError("FT_DEVICE_NOT_OPENED");
        return handle_;
    }
    // Members go after the destructor body has run, so the library is still loaded when the
    // destructor closes the handle.
    std::shared_ptr<const Ftd2xxVendor::Api> api_;
    FtHandle handle_;
};

}  // namespace

std::string Ftd2xxVendor::default_path() {
    return SharedLibrary::file_name("ftd2xx");
}

// Uses plain new because the constructor is private and std::make_shared could not reach it.
// Loading errors are rethrown as Ftd2xxError, leaving callers one error type to handle.
std::shared_ptr<Ftd2xxVendor> Ftd2xxVendor::load(const std::string& path) {
    try {
        return std::shared_ptr<Ftd2xxVendor>(new Ftd2xxVendor(std::make_shared<const Api>(path)));
    } catch (const SharedLibraryError& e) {
        throw Ftd2xxError(std::string("D2XX library ") + e.what());
    }
}

// Asks twice: first for the number of chips, then for their serials into buffers made for that
// number.
std::vector<std::string> Ftd2xxVendor::listDevices() {
    Dword count = 0;
    check(api_->ListDevices(&count, nullptr, kListNumberOnly), "listDevices");
    if (count == 0) return {};
    std::vector<std::vector<char>> buffers(count, std::vector<char>(kSerialBuffer, '\0'));
    std::vector<char*> pointers;
    for (auto& buffer : buffers) pointers.push_back(buffer.data());
    // The library expects a null pointer after the last buffer.
    pointers.push_back(nullptr);
    Dword listed = count;
    check(api_->ListDevices(pointers.data(), &listed, kListAll | kOpenBySerialNumber),
          "listDevices");
    std::vector<std::string> serials;
    // Chips can come or go between the two calls. The lower number keeps the loop inside the
    // buffers: 2 counted and 3 listed gives 2 serials.
    for (Dword k = 0; k < std::min(listed, count); ++k) {
        const auto& buffer = buffers[k];
        // Takes the text up to its terminator, or the whole buffer if there is none.
        serials.emplace_back(buffer.begin(), std::find(buffer.begin(), buffer.end(), '\0'));
    }
    return serials;
}

std::unique_ptr<Ftd2xxDevice> Ftd2xxVendor::openEx(const std::string& serial) {
    std::string name = serial;  // the library takes a non-const pointer
    FtHandle handle = nullptr;
    // The serial goes into the error text, as in "openEx AB12: FT_DEVICE_NOT_FOUND". The temporary
    // string behind c_str() lives until the whole statement ends, long enough for check() to copy
    // it.
    check(api_->OpenEx(name.data(), kOpenBySerialNumber, &handle), ("openEx " + serial).c_str());
    return std::make_unique<VendorDevice>(api_, handle);
}

}  // namespace kelvo
