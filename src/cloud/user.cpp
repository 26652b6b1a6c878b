/*
 * Keeps the login record in the global store and the password in the credential store, and runs
 * the login that fills both. Accessors read the in-memory record, which changes reach the store
 * from only through save() or clear(). The login thread works on its own User, so another instance
 * sees the new record after reload().
 */
#include "cloud/user.h"

#include "cloud/stats_server.h"
#include "core/global_pickle.h"
#include "core/logger.h"
#include "core/text_helpers.h"

namespace kelvo {

namespace {
constexpr const char* kStore = "userinfo";
}

User::User(std::shared_ptr<CredentialStore> credentials) : credentials_(std::move(credentials)) {
    reload();
}

// Replaces the in-memory record, so unsaved changes are lost. With nothing stored it becomes an
// empty object, meaning logged out.
void User::reload() {
    userinfo = GlobalPickle().get(kStore, Json::object());
}

void User::save() const {
    GlobalPickle().set(kStore, userinfo);
}

void User::clear() {
    userinfo = Json::object();
    save();
}

bool User::is_loggedin() const {
    return userinfo.is_object() && !userinfo.empty();
}

// Gives null for a missing key and for a JSON null alike, which the accessors turn into nullopt.
// The pointer refers into userinfo and must not be kept across a change to it.
const Json* User::member(const char* key) const {
    if (!userinfo.is_object()) return nullptr;
    const auto it = userinfo.find(key);
    if (it == userinfo.end() || it->is_null()) return nullptr;
    return &*it;
}

std::optional<std::string> User::text(const char* key) const {
    const Json* value = member(key);
    if (!value) return std::nullopt;
    return value->is_string() ? value->get<std::string>() : value_text(*value);
}

std::optional<bool> User::flag(const char* key) const {
    const Json* value = member(key);
    if (!value) return std::nullopt;
    return sanitize_bool(*value);
}

// Accepts several JSON forms of the id: 12.9 is cut to 12, true gives 1 and "17" gives 17. Text
// that std::stoll cannot convert, and arrays or objects, raise an exception.
std::optional<long long> User::id() const {
    const Json* value = member("id");
    if (!value) return std::nullopt;
    if (value->is_number_integer()) return value->get<long long>();
    if (value->is_number()) return static_cast<long long>(value->get<double>());
    if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
    if (value->is_string()) return std::stoll(value->get<std::string>());
    throw std::invalid_argument("id is not a whole number: " + value_text(*value));
}

std::optional<std::string> User::password() const {
    return credentials_->lookup(kLoginCredentialAccount);
}

ThreadHandle LoginUserThread(const std::string& username, const std::string& password,
                             const std::string& qnetcallback,
                             std::shared_ptr<CredentialStore> credentials) {
    // The captures are copies because the function returns while the request may still be running,
    // when the caller's strings can already be gone.
    return Thread::start(
        [username, password, qnetcallback, credentials] {
            User user(credentials);
            const Logger logger("LoginUserThread");
            const RequestResult result = StatsServer().applogin(username, password, qnetcallback);
            if (result.code == 200) {
                // A 200 reply that is not a JSON object leaves an empty record, which
                // is_loggedin() reports as logged out.
                user.userinfo = result.json.is_object() ? result.json : Json::object();
                try {
                    user.credentials().store(kLoginCredentialAccount, password);
                } catch (const CredentialStoreError& error) {
                    // The login itself stands; only the password is not remembered.
                    logger.error(std::string("Password not kept: ") + error.what(), false);
                }
                logger.info("Received login info for:" + user.name().value_or(""));
                user.save();
                return;
            }
            // Every code but 200 empties the saved record. That happens before the password is
            // removed, so a failing credential store cannot leave the old record behind.
            user.clear();
            try {
                user.credentials().remove(kLoginCredentialAccount);
            } catch (const CredentialStoreError& error) {
                logger.error(std::string("Stored password not removed: ") + error.what(), false);
            }
        },
        "LoginUserThread");
}

}  // namespace kelvo
