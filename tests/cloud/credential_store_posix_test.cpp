/*
 * Puts the store from platform_credential_store() through two situations. With a bus address that
 * leads nowhere, both storing and looking up must throw CredentialStoreError. With a private
 * secret service running, values are written, replaced, read back and removed per account.
 */
#include "cloud/credential_store.h"

#include <gtest/gtest.h>

#include "secret_service.h"

namespace kelvo {
namespace {

// Runs first: no bus connection exists yet in this process.
TEST(LibsecretCredentialStore, AMissingSecretServiceIsReportedNotBypassed) {
    testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kelvo-no-bus");
    const auto store = platform_credential_store();
    try {
        store->store("login", "pw");
        FAIL() << "stored without a secret service";
    } catch (const CredentialStoreError& error) {
        EXPECT_NE(std::string(error.what()).find("Credential storage unavailable"),
                  std::string::npos)
            << error.what();
        // Looks for the secret as it would end a quoted string, so an error text that quotes it
        // fails the test.
        EXPECT_EQ(std::string(error.what()).find("pw\""), std::string::npos);
    }
    EXPECT_THROW(store->lookup("login"), CredentialStoreError);
}

TEST(LibsecretCredentialStore, KeepsSecretsInTheSecretService) {
    testing::PrivateSecretService service;
    const auto store = platform_credential_store();
    // The keyring daemon takes a moment to claim its bus name.
    std::optional<std::string> found;
    // A lookup that returns, even without a value, shows that the service answers and ends the
    // loop. The 200 tries, 50 ms apart, allow it about 10 s.
    for (int i = 0; i < 200; ++i) {
        try {
            found = store->lookup("login");
            break;
        } catch (const CredentialStoreError&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    EXPECT_FALSE(found.has_value());
    store->store("login", "first");
    store->store("login", "sec\xc3\xa9ret two");
    store->store("other", "x");
    EXPECT_EQ(store->lookup("login"), "sec\xc3\xa9ret two");
    store->remove("login");
    EXPECT_FALSE(store->lookup("login").has_value());
    EXPECT_EQ(store->lookup("other"), "x");
    store->remove("login");  // nothing there: no error
}

}  // namespace
}  // namespace kelvo
