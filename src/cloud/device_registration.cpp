/*
 * Finds the device-registration account and uses it to ask the stats server for a serial number.
 * The short getserial gathers the data directory, server address and account, then hands them to
 * the long one, which checks the account and the address before it sends anything. Every failure
 * detected there ends in the same GetSerialError; only the first two checks log a reason.
 */
#include "cloud/device_registration.h"

#include <cstdlib>
#include <fstream>

#include "cloud/stats_server.h"
#include "cloud/url_lib.h"
#include "core/logger.h"
#include "core/sandbox_path.h"

namespace kelvo {

std::optional<DeviceRegistrationAccount> device_registration_account(
    const std::optional<std::filesystem::path>& datadir) {
    const char* user = std::getenv("KELVOSYNC_DEVICE_REG_USER");
    const char* password = std::getenv("KELVOSYNC_DEVICE_REG_PASSWORD");
    // Both variables must be set, or neither is used: a user name from the environment is never
    // paired with a password from the file. A variable set to an empty string counts as set.
    if (user && password) return DeviceRegistrationAccount{user, password};
    if (!datadir) return std::nullopt;
    std::ifstream file(*datadir / kDeviceRegistrationFile);
    if (!file) return std::nullopt;
    // With exceptions turned off, malformed text yields a discarded value, which fails the
    // is_object test below.
    const Json stored = Json::parse(file, nullptr, false);
    if (!stored.is_object() || !stored.contains("username") || !stored.contains("password") ||
        !stored["username"].is_string() || !stored["password"].is_string())
        return std::nullopt;
    return DeviceRegistrationAccount{stored["username"].get<std::string>(),
                                     stored["password"].get<std::string>()};
}

bool account_may_go_to(const std::string& baseurl) {
    return basic_credentials_may_go_to(baseurl);
}

Json getserial(const Json& product, const Json& stepping, const std::string& baseurl,
               const std::optional<DeviceRegistrationAccount>& account) {
    const Logger logger("getserial");
    if (!account) {
        logger.error("The device-registration account is not set", false);
        throw GetSerialError();
    }
    if (!account_may_go_to(baseurl)) {
        logger.error("The device-registration account goes only over HTTPS or to this machine",
                     false);
        throw GetSerialError();
    }
    const RequestResult result =
        StatsServer(baseurl).devices(account->username, account->password, product, stepping);
    // The key is checked first because operator[] on a const object requires it to exist. The
    // value's type is not checked, so the caller gets whatever JSON the server sent.
    if (!result.issuccess || !result.json.is_object() || !result.json.contains("serial"))
        throw GetSerialError();
    return result.json["serial"];
}

Json getserial(const Json& product, const Json& stepping) {
    std::optional<std::filesystem::path> datadir;
    try {
        datadir = SandboxPath();
    } catch (const SandboxPathError&) {
        // Without a data directory only the environment can name the account.
    }
    return getserial(product, stepping, statsserver_baseurl(),
                     device_registration_account(datadir));
}

}  // namespace kelvo
