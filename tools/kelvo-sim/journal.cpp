#include "journal.h"

#include <chrono>

#include "http_util.h"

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
    return n.find("password") != std::string::npos || n.find("secret") != std::string::npos;
}

Json masked(const Json& value) {
    if (value.is_object()) {
        Json out = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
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

Json journal_body(const std::string& body) {
    if (body.empty()) return nullptr;
    try {
        return masked(Json::parse(body));
    } catch (const std::exception&) {
    }
    if (printable_text(body) && body.size() <= 65536) return body;
    return Json{{"bytes", body.size()}};
}

long Journal::add(const std::string& service, const std::string& method, const std::string& path,
                  const std::string& query, Json body, int status, Json extra) {
    double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::lock_guard lock(mutex_);
    Json entry{{"seq", next_}, {"time", now},    {"service", service},   {"method", method},
               {"path", path}, {"query", query}, {"body", masked(body)}, {"status", status}};
    for (auto it = extra.begin(); it != extra.end(); ++it) entry[it.key()] = masked(it.value());
    entries_.push_back(std::move(entry));
    return next_++;
}

Json Journal::entries(long since, const std::string& service) const {
    std::lock_guard lock(mutex_);
    Json out = Json::array();
    for (const auto& e : entries_) {
        if (e["seq"].get<long>() <= since) continue;
        if (!service.empty() && e["service"] != service) continue;
        out.push_back(e);
    }
    return out;
}

void Journal::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

}  // namespace kelvo::sim
