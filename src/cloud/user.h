#pragma once
// The account of the person using the program: the record the stats server sent at the last
// successful login, kept in the encoded store "userinfo", and the password kept in the
// platform's credential storage (never in the record).
#include <memory>
#include <optional>
#include <string>

#include "cloud/credential_store.h"
#include "core/json.h"
#include "core/thread.h"

namespace kelvo {

// The credential storage slot of the last successful login's password.
inline constexpr const char* kLoginCredentialAccount = "login";

class User {
  public:
    // Loads the record.
    explicit User(std::shared_ptr<CredentialStore> credentials = platform_credential_store());

    Json userinfo = Json::object();

    void reload();
    void save() const;
    // Empties the record and saves it (log out).
    void clear();

    bool is_loggedin() const;
    std::optional<std::string> firstname() const { return text("firstname"); }
    std::optional<std::string> lastname() const { return text("lastname"); }
    std::optional<std::string> email() const { return text("email"); }
    std::optional<std::string> name() const { return text("name"); }
    std::optional<long long> id() const;
    // By the boolean rule; another value raises UnknownBool.
    std::optional<bool> iscoach() const { return flag("iscoach"); }
    std::optional<bool> isplayer() const { return flag("isplayer"); }
    std::optional<bool> isalpha() const { return flag("isalpha"); }
    std::optional<bool> isbeta() const { return flag("isbeta"); }
    // From the credential storage; raises CredentialStoreError when it cannot be reached.
    std::optional<std::string> password() const;

    CredentialStore& credentials() const { return *credentials_; }

  private:
    const Json* member(const char* key) const;
    std::optional<std::string> text(const char* key) const;
    std::optional<bool> flag(const char* key) const;

    std::shared_ptr<CredentialStore> credentials_;
};

// Logs in on a worker thread and returns at once. The caller's queue receives
// {"loginuser": result} when the request ends, before the record is saved.
ThreadHandle LoginUserThread(
    const std::string& username, const std::string& password, const std::string& qnetcallback,
    std::shared_ptr<CredentialStore> credentials = platform_credential_store());

}  // namespace kelvo
