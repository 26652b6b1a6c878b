// The POSIX side of the credential store: the Secret Service (GNOME Keyring, KWallet) through
// libsecret.
#include <libsecret/secret.h>

#include "cloud/credential_store.h"

namespace kelvo {
namespace {

const SecretSchema* schema() {
    // Built on first use and kept for the whole run, so the returned pointer stays valid. The
    // zeroed rest of attributes ends the list for libsecret.
    static const SecretSchema kSchema = [] {
        SecretSchema s{};
        // With SECRET_SCHEMA_NONE the name takes part in matching: after a change, secrets already
        // stored would no longer be found.
        s.name = "com.kelvo.KelvoSync.Credential";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &kSchema;
}

[[noreturn]] void fail(const char* what, GError* error) {
    std::string text = std::string("Credential storage unavailable (") + what + "): ";
    // The message is copied before the error that owns it is freed. Takes ownership of error,
    // which may be null.
    text += error && error->message ? error->message : "no secret service";
    if (error) g_error_free(error);
    throw CredentialStoreError(text);
}

class LibsecretCredentialStore : public CredentialStore {
  public:
    void store(const std::string& account, const std::string& secret) override;
    std::optional<std::string> lookup(const std::string& account) override;
    void remove(const std::string& account) override;
};

}  // namespace

void LibsecretCredentialStore::store(const std::string& account, const std::string& secret) {
    GError* error = nullptr;
    const std::string label = "KelvoSync: " + account;
    // The label is for display; lookup and remove match on the account attribute. Storing an
    // account again replaces its secret. The last nullptr ends the attribute list.
    const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT,
                                                   label.c_str(), secret.c_str(), nullptr, &error,
                                                   "account", account.c_str(), nullptr);
    if (!ok || error) fail("store", error);
}

std::optional<std::string> LibsecretCredentialStore::lookup(const std::string& account) {
    GError* error = nullptr;
    gchar* secret =
        secret_password_lookup_sync(schema(), nullptr, &error, "account", account.c_str(), nullptr);
    // A null secret means "none stored" only when no error is set, so the error is looked at
    // first.
    if (error) fail("lookup", error);
    if (!secret) return std::nullopt;
    std::string out(secret);
    secret_password_free(secret);
    return out;
}

void LibsecretCredentialStore::remove(const std::string& account) {
    GError* error = nullptr;
    // The return value is left aside: false without an error means nothing matched, so removing an
    // unknown account succeeds.
    secret_password_clear_sync(schema(), nullptr, &error, "account", account.c_str(), nullptr);
    if (error) fail("remove", error);
}

std::shared_ptr<CredentialStore> platform_credential_store() {
    return std::make_shared<LibsecretCredentialStore>();
}

}  // namespace kelvo
