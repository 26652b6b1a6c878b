#pragma once
// Constants fixed at build time, with the rules that derive one flag from another.
#include <optional>
#include <string>

namespace kelvo {

inline constexpr const char* kVersion = "5.1.14";

// Semaphore sizes.
inline constexpr int kelvosyncersyncsemaphorenum = 10;
inline constexpr int kelvosynceruploadsemaphorenum = 5;
inline constexpr int kelvosyncercommemaphorenum = 10;
inline constexpr int kelvosyncerfw2semaphorenum = 10;
inline constexpr int kelvosyncersetserial2semaphorenum = 1;

// The operating system's id: "win32", "darwin" or "linux".
std::string sysplatform();
// FTD2xxSemaphore size: 1 on "darwin", 5 on "win32"; none elsewhere.
std::optional<int> kelvosyncerftdiaccesssemaphorenum(const std::string& sysplatform);

struct BuildConfig {
    bool productionmode = true;
    bool devmode = false;
    bool inventorymode = false;
    std::optional<std::string> inventorydevice;
    bool disablenetwork = false;
    bool devdomain = false;
    bool debugmode_dontcleardata = false;
    bool disablefirmwareupdate = false;
    bool skip_sensor_unassigned = false;
    std::optional<std::string> wififwisgood655toappsha;
    bool alpha = false;
    bool beta = false;
    bool showconsole = false;
    std::string prodbaseurl;
    std::string devbaseurl;
    std::string upgradeurl;  // download page of the upgrade link
    std::string ownername;   // owner name shown on the screen

    // The stats server base address: the development one under devdomain.
    std::string baseurl() const { return devdomain ? devbaseurl : prodbaseurl; }

    // Applies the derived rules: production forces devmode and inventorymode off; a
    // build that is not production skips firmware updates and unassigned-sensor checks.
    BuildConfig derived() const;

    // Version, "a"/"b" suffixes and the mode notes (", devmode", ", offline", ...).
    std::string versionlabel() const;
};

// The configuration of this build (the CMake options, derived).
BuildConfig shipped_buildconfig();

// The process-wide configuration; tests may replace it and restore it.
const BuildConfig& buildconfig();
void set_buildconfig(const BuildConfig& config);
void reset_buildconfig();

}  // namespace kelvo
