/*
 * Keeps one secret per account in a map, with each operation holding the mutex while it first
 * calls check() and then touches the map.
 */
#pragma once
// The credential storage double of the tests: secrets in memory, or an unavailable storage.
#include <map>
#include <mutex>

#include "cloud/credential_store.h"

namespace kelvo::testing {

class MemoryCredentialStore : public CredentialStore {
  public:
    // While set, store, lookup and remove throw before they reach the map, so secrets stored
    // earlier are there again once it is cleared.
    bool unavailable = false;

    void store(const std::string& account, const std::string& secret) override {
        std::lock_guard lock(mutex_);
        check();
        secrets_[account] = secret;
    }
    std::optional<std::string> lookup(const std::string& account) override {
        std::lock_guard lock(mutex_);
        check();
        const auto it = secrets_.find(account);
        return it == secrets_.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    void remove(const std::string& account) override {
        std::lock_guard lock(mutex_);
        check();
        secrets_.erase(account);
    }

  private:
    // Called with mutex_ held; locking it again here would deadlock.
    void check() const {
        if (unavailable)
            throw CredentialStoreError("Credential storage unavailable (test): no secret service");
    }
    std::mutex mutex_;
    std::map<std::string, std::string> secrets_;
};

}  // namespace kelvo::testing
