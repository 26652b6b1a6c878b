/*
 * Keeps the requests made to the simulated services in memory, numbered in order, with secret
 * members masked by name. world_secrets gathers the secret values from the world description and
 * set_secrets stores them; add then looks for them in requests to "server" and "s3" and notes
 * where in the world a found one came from, not its value. One mutex guards entries and secrets,
 * since requests may arrive on several threads. Clearing the journal does not restart the
 * numbering.
 */
#include "journal.h"

#include <algorithm>
#include <chrono>

#include "http_util.h"
#include "sigv4.h"

namespace kelvo::sim {

bool is_secret_name(const std::string& name) {
    std::string n = lower_text(name);
    static const char* secrets[] = {"password",
                                    "passwd",
                                    "secret",
                                    "secretkey",
                                    "accesskey",
                                    "sessiontoken",
                                    "token",
                                    "authorization",
                                    "aws_secret_access_key",
                                    "aws_access_key_id",
                                    "aws_session_token"};
    for (const char* s : secrets) {
        if (n == s) return true;
    }
    // "password" and "secret" count anywhere in a name, as in "db_password". The other words must
    // match whole, so "token_count" stays readable.
    return n.find("password") != std::string::npos || n.find("secret") != std::string::npos;
}

Json masked(const Json& value) {
    if (value.is_object()) {
        Json out = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            // A secret member is replaced whole, even if it is an object or array. Null is kept,
            // which shows that no secret was given.
            out[it.key()] = is_secret_name(it.key()) && !it.value().is_null() ? Json("***")
                                                                              : masked(it.value());
        }
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& item : value) out.push_back(masked(item));
        return out;
    }
    return value;
}

static bool printable_text(const std::string& body) {
    for (unsigned char c : body) {
        if (c < 0x20 && c != '\n' && c != '\r' && c != '\t') return false;
        if (c >= 0x7f) return false;
    }
    return true;
}

// Tries JSON first, then printable ASCII text of up to 65536 bytes, and otherwise records just the
// size, as in {"bytes": 70000}. A text that happens to parse is stored as its JSON value: the body
// 123 becomes a number.
Json journal_body(const std::string& body) {
    if (body.empty()) return nullptr;
    try {
        return Json::parse(body);
    } catch (const std::exception&) {
    }
    if (printable_text(body) && body.size() <= 65536) return body;
    return Json{{"bytes", body.size()}};
}

namespace {

// Every text of a value, member names included, for the secret search.
void strings_of(const Json& value, std::vector<std::string>& out) {
    if (value.is_string()) {
        out.push_back(value.get<std::string>());
    } else if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            out.push_back(it.key());
            strings_of(it.value(), out);
        }
    } else if (value.is_array()) {
        for (const Json& item : value) strings_of(item, out);
    }
}

void collect_secrets(const Json& value, const std::string& where, const std::string& name,
                     std::vector<std::pair<std::string, std::string>>& out) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it)
            collect_secrets(it.value(), where + "/" + it.key(), it.key(), out);
    } else if (value.is_array()) {
        // Array items inherit the name of the array, so strings listed under "password" count as
        // secrets too.
        for (std::size_t i = 0; i < value.size(); ++i)
            collect_secrets(value[i], where + "/" + std::to_string(i), name, out);
    } else if (value.is_string()) {
        const std::string text = value.get<std::string>();
        const bool secret = name == "password" || name == "secretkey" || name == "sessiontoken";
        // Values under six characters are left out, as they could turn up in a request by chance.
        // substr(1) drops the leading slash, giving a path like "s3/secretkey"; `where` is not
        // empty here because a matching name means at least one level was entered.
        if (secret && text.size() >= 6) out.emplace_back(where.substr(1), text);
    }
}

}  // namespace

long Journal::add(const std::string& service, const std::string& method, const std::string& path,
                  const std::string& query, Json body, int status, Json extra) {
    double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::lock_guard lock(mutex_);
    Json carried = Json::array();
    if (service == "server" || service == "s3") {
        // The query is searched as sent and decoded, since a secret containing "/" may travel as
        // "%2F". The search uses the unmasked body and extra, because masking would hide the very
        // values looked for.
        std::vector<std::string> texts{query, sigv4::uri_decode(query)};
        strings_of(body, texts);
        strings_of(extra, texts);
        for (const auto& [what, value] : secrets_) {
            if (std::any_of(texts.begin(), texts.end(), [&](const std::string& text) {
                    return text.find(value) != std::string::npos;
                }))
                carried.push_back(what);
        }
    }
    Json entry{{"seq", next_}, {"time", now},    {"service", service},   {"method", method},
               {"path", path}, {"query", query}, {"body", masked(body)}, {"status", status}};
    // Members of extra land beside the standard ones and replace those of the same name.
    for (auto it = extra.begin(); it != extra.end(); ++it) entry[it.key()] = masked(it.value());
    if (!carried.empty()) entry["carried_secret"] = carried;
    entries_.push_back(std::move(entry));
    return next_++;
}

Json Journal::entries(long since, const std::string& service) const {
    std::lock_guard lock(mutex_);
    Json out = Json::array();
    for (const auto& e : entries_) {
        // `since` is exclusive: a caller passes the last number it has seen and gets only later
        // entries.
        if (e["seq"].get<long>() <= since) continue;
        if (!service.empty() && e["service"] != service) continue;
        out.push_back(e);
    }
    return out;
}

// Affects later calls of add only; entries already stored keep their marks.
void Journal::set_secrets(std::vector<std::pair<std::string, std::string>> secrets) {
    std::lock_guard lock(mutex_);
    secrets_ = std::move(secrets);
}

std::vector<std::pair<std::string, std::string>> world_secrets(const Json& world) {
    std::vector<std::pair<std::string, std::string>> found, out;
    collect_secrets(world, "", "", found);
    for (auto& item : found) {  // each value once, where it is first found
        // Compares values, not paths, so a password used in two places is reported under the
        // first.
        if (std::none_of(out.begin(), out.end(),
                         [&](const auto& o) { return o.second == item.second; }))
            out.push_back(std::move(item));
    }
    return out;
}

void Journal::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

}  // namespace kelvo::sim
