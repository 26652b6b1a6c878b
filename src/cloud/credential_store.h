#pragma once
// Where secrets live between runs: the platform's protected credential storage, behind an
// interface so that tests use a double. There is deliberately no plain-file fallback. Each
// platform has one implementation (posix/: the Secret Service through libsecret; windows/:
// the Credential Manager), chosen by the build.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace kelvo {

// The storage cannot be used (no secret service running, locked and not unlocked, ...).
struct CredentialStoreError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class CredentialStore {
  public:
    virtual ~CredentialStore() = default;
    // Replaces the secret kept for account.
    virtual void store(const std::string& account, const std::string& secret) = 0;
    virtual std::optional<std::string> lookup(const std::string& account) = 0;
    // Forgets it; nothing happens when there is none.
    virtual void remove(const std::string& account) = 0;
};

// The platform's storage. Each call raises CredentialStoreError when the storage cannot be
// used (no secret service answers, ...); the error never carries the secret.
std::shared_ptr<CredentialStore> platform_credential_store();

}  // namespace kelvo
