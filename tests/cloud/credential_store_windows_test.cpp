#include "cloud/credential_store.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvo {
namespace {

TEST(CredentialManagerStoreTest, KeepsReplacesAndForgetsSecretsPerAccount) {
    const auto store = platform_credential_store();
    // Another run of this test may have left them behind when it failed half-way.
    store->remove("login");
    store->remove("other");
    EXPECT_FALSE(store->lookup("login").has_value());
    store->store("login", "first");
    store->store("login", "sec\xc3\xa9ret two");  // replaces, bytes kept as they are
    store->store("other", std::string("x\0y", 3));
    EXPECT_EQ(store->lookup("login"), "sec\xc3\xa9ret two");
    EXPECT_EQ(store->lookup("other"), std::string("x\0y", 3));
    store->remove("login");
    EXPECT_FALSE(store->lookup("login").has_value());
    EXPECT_EQ(store->lookup("other"), std::string("x\0y", 3));
    store->remove("login");  // nothing there: no error
    store->remove("other");
}

TEST(CredentialManagerStoreTest, AnAccountNameThatIsNotUtf8IsRefusedNotMangled) {
    const auto store = platform_credential_store();
    const std::string account = "login\xff";
    EXPECT_THROW(store->store(account, "pw"), CredentialStoreError);
    EXPECT_THROW(store->lookup(account), CredentialStoreError);
    EXPECT_FALSE(store->lookup("login").has_value());
}

}  // namespace
}  // namespace kelvo
