#pragma once
// The factory's request for a new sensor serial number, with the device-registration account.
// The account is a secret: it is read at run time from a setting, never built in, never logged.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/json.h"

namespace kelvo {

struct DeviceRegistrationAccount {
    std::string username;
    std::string password;
};

// The file in the data directory that may hold the account as {"username": .., "password": ..}.
inline constexpr const char* kDeviceRegistrationFile = "device_registration.json";

// KELVOSYNC_DEVICE_REG_USER and KELVOSYNC_DEVICE_REG_PASSWORD when both are set; otherwise the
// file above in datadir; otherwise none.
std::optional<DeviceRegistrationAccount> device_registration_account(
    const std::optional<std::filesystem::path>& datadir);

// getserial's only failure: the text "err".
struct GetSerialError : std::runtime_error {
    GetSerialError() : std::runtime_error("err") {}
};

// Whether the account may be sent to this server: over HTTPS, or plain HTTP to the loopback
// host (a factory test server on this machine).
bool account_may_go_to(const std::string& baseurl);

// POSTs product and stepping to "/api/devices" of the stats server with the account and
// returns the reply's `serial`. Raises GetSerialError on any failure, and without sending
// anything when the account may not go to `baseurl`.
Json getserial(const Json& product, const Json& stepping);
Json getserial(const Json& product, const Json& stepping, const std::string& baseurl,
               const std::optional<DeviceRegistrationAccount>& account);

}  // namespace kelvo
