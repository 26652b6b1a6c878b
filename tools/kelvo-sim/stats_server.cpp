#include "stats_server.h"

#include <chrono>
#include <cmath>
#include <regex>
#include <thread>

#include "http_util.h"

namespace kelvo::sim {
namespace {

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Json require_map(const Json& body) {
    if (!body.is_object()) throw HttpError(400, "body must be a JSON map");
    return body;
}

std::string require_text(const Json& body, const std::string& key) {
    std::string value = member_text(body, key);
    if (value.empty()) throw HttpError(400, "missing member " + key);
    return value;
}

}  // namespace

std::string member_text(const Json& map, const std::string& key) {
    if (!map.is_object() || !map.contains(key)) return {};
    const Json& v = map[key];
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return std::to_string(v.get<long long>());
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (std::floor(d) == d && std::fabs(d) < 1e15)
            return std::to_string(static_cast<long long>(d));
        return v.dump();
    }
    return {};
}

bool basic_credentials(const httplib::Request& req, std::string& user, std::string& password) {
    std::string auth = client_header(req, "Authorization");
    if (auth.size() < 6 || lower_text(auth.substr(0, 6)) != "basic ") return false;
    auto decoded = base64_decode(auth.substr(6));
    if (!decoded) return false;
    size_t colon = decoded->find(':');
    if (colon == std::string::npos) return false;
    user = decoded->substr(0, colon);
    password = decoded->substr(colon + 1);
    return true;
}

StatsServer::StatsServer(ServerDb db, Journal& journal, ObjectProbe object_exists)
    : db_(std::move(db)), journal_(journal), object_exists_(std::move(object_exists)) {}

Credentials StatsServer::credentials() const {
    std::lock_guard lock(mutex_);
    return db_.credentials;
}

std::optional<std::string> StatsServer::match_firmware(const std::string& image) const {
    std::lock_guard lock(mutex_);
    for (const auto& [id, candidate] : db_.firmware) {
        if (candidate == image) return id;
    }
    return std::nullopt;
}

std::optional<std::string> StatsServer::match_partition(const std::string& image) const {
    auto padded = [](std::string data) {
        data.resize((data.size() + 4095) / 4096 * 4096, '\0');
        return data;
    };
    std::string received = padded(image);
    std::lock_guard lock(mutex_);
    for (const auto& [id, candidate] : db_.partitions) {
        if (padded(candidate) == received) return id;
    }
    return std::nullopt;
}

void StatsServer::install(HttpFront& http) {
    auto bind = [this](Reply (StatsServer::*fn)(const httplib::Request&, const Json&)) {
        return [this, fn](const httplib::Request& req, const Json& body) {
            return (this->*fn)(req, body);
        };
    };
    route(http, "GET", "/kelvosync/checkserver", bind(&StatsServer::checkserver));
    route(http, "GET", "/kelvosync/check_status_version", bind(&StatsServer::check_status_version));
    route(http, "GET", "/time/stamp", bind(&StatsServer::timestamp));
    route(http, "GET", "/kelvo/devicedic", bind(&StatsServer::devicedic));
    route(http, "GET", "/kelvo3/devicedic", bind(&StatsServer::devicedic3));
    route(http, "POST", "/kelvo/create_gpssessionsfromdates", bind(&StatsServer::gpssessions));
    route(http, "POST", "/api/chunkgroups", bind(&StatsServer::chunkgroups));
    route(http, "GET", "/s3/uploadcredentials", bind(&StatsServer::uploadcredentials));
    route(http, "POST", "/kelvo/gpsduploadcomplete", bind(&StatsServer::uploadcomplete));
    route(http, "POST", "/kelvo3/uploadcomplete", bind(&StatsServer::uploadcomplete));
    route(http, "GET", "/kelvo/fw", bind(&StatsServer::firmware));
    route(http, "GET", "/api/firmware/s3download", bind(&StatsServer::partition));
    route(http, "GET", "/applogin", bind(&StatsServer::applogin));
    route(http, "POST", "/api/devices", bind(&StatsServer::newserial));
    route(http, "POST", "/kelvo/postdatauser", bind(&StatsServer::postdatauser));

    // Everything else: journaled and answered 404 (or 405 for a known path).
    Handler unknown = [](const httplib::Request&, const Json&) -> Reply {
        throw HttpError(404, "no such endpoint");
    };
    route(http, "ANY", ".*", unknown);
}

void StatsServer::route(HttpFront& http, const std::string& method, const std::string& pattern,
                        Handler handler) {
    auto h = std::make_shared<Handler>(std::move(handler));
    auto get = [this, method, h](const httplib::Request& req, httplib::Response& res) {
        serve(req, res, method, *h);
    };
    // GET requests with a body arrive as POST (see HttpFront), so both are registered.
    if (method == "ANY") {
        auto any = [this, h](const httplib::Request& req, httplib::Response& res) {
            serve(req, res, "ANY", *h);
        };
        http.Get(pattern, any);
        http.Post(pattern, any);
        http.Put(pattern, any);
        http.Delete(pattern, any);
        http.Patch(pattern, any);
    } else if (method == "GET") {
        http.Get(pattern, get);
        http.Post(pattern, get);
    } else if (method == "POST") {
        http.Post(pattern, get);
    } else if (method == "PUT") {
        http.Put(pattern, get);
    } else if (method == "DELETE") {
        http.Delete(pattern, get);
    } else if (method == "PATCH") {
        http.Patch(pattern, get);
    }
}

bool StatsServer::take_fault(const std::string& method, const std::string& path, Fault& out) {
    std::lock_guard lock(mutex_);
    bool found = false;
    Fault merged;
    for (auto it = faults_.begin(); it != faults_.end();) {
        bool match =
            (it->path == "*" || it->path == path) && (it->method.empty() || it->method == method);
        if (match && it->count != 0) {
            if (it->status) {
                merged.status = it->status;
                merged.body = it->body;
            }
            merged.delay = std::max(merged.delay, it->delay);
            found = true;
            if (it->count > 0 && --it->count == 0) {
                it = faults_.erase(it);
                continue;
            }
        }
        ++it;
    }
    out = merged;
    return found;
}

void StatsServer::serve(const httplib::Request& req, httplib::Response& res,
                        const std::string& route_method, const Handler& handler) {
    std::string method = original_method(req);
    Json journal_entry_body;
    Json extra = Json::object();
    std::string user, password;
    if (basic_credentials(req, user, password))
        extra["auth"] = Json{{"user", user}, {"password", "***"}};
    Reply reply;
    try {
        std::string body;
        try {
            body = decoded_body(req);
            journal_entry_body = journal_body(body);
        } catch (const HttpError&) {
            journal_entry_body = Json{{"bytes", req.body.size()}, {"undecodable", true}};
            throw;
        }
        if (route_method != method && route_method != "ANY") {
            throw HttpError(405, "method " + method + " not allowed here");
        }
        Json json_value;
        if (!body.empty()) {
            try {
                json_value = Json::parse(body);
            } catch (const std::exception&) {
                json_value = nullptr;
            }
        }
        Fault fault;
        bool faulted = take_fault(method, req.path, fault);
        if (faulted) {
            extra["fault"] = true;
            if (fault.delay > 0)
                std::this_thread::sleep_for(std::chrono::duration<double>(fault.delay));
            if (fault.status && (fault.status < 200 || fault.status > 299)) {
                throw HttpError(fault.status,
                                fault.body.empty() ? "simulated server error" : fault.body);
            }
        }
        if (!body.empty() && json_value.is_null()) throw HttpError(400, "body is not JSON");
        reply = handler(req, json_value);
        if (faulted && fault.status) reply.status = fault.status;
    } catch (const HttpError& e) {
        reply.status = e.status;
        reply.body = Json{{"error", e.what()}}.dump();
        reply.content_type = "application/json";
    } catch (const std::exception& e) {
        reply.status = 500;
        reply.body = Json{{"error", e.what()}}.dump();
        reply.content_type = "application/json";
    }
    for (auto it = reply.journal_extra.begin(); it != reply.journal_extra.end(); ++it)
        extra[it.key()] = it.value();
    std::string query = raw_query(req);
    journal_.add("server", method, req.path, query, journal_entry_body, reply.status, extra);
    res.status = reply.status;
    res.set_content(reply.body, reply.content_type.c_str());
}

StatsServer::Reply StatsServer::checkserver(const httplib::Request&, const Json&) {
    std::lock_guard lock(mutex_);
    return Reply{200, db_.status_message, "text/plain"};
}

StatsServer::Reply StatsServer::check_status_version(const httplib::Request&, const Json&) {
    std::lock_guard lock(mutex_);
    Json out{{"kelvosync_upgrade_version", db_.upgrade_version},
             {"server_status", db_.server_status}};
    return Reply{200, out.dump()};
}

StatsServer::Reply StatsServer::timestamp(const httplib::Request&, const Json&) {
    std::lock_guard lock(mutex_);
    double stamp = std::round((now_seconds() + db_.clock_offset) * 1000.0) / 1000.0;
    return Reply{200, Json{{"stamp", stamp}}.dump()};
}

StatsServer::Reply StatsServer::devicedic(const httplib::Request&, const Json& body) {
    require_map(body);
    if (!body.contains("deviceserials") || !body["deviceserials"].is_array())
        throw HttpError(400, "deviceserials must be a list");
    std::lock_guard lock(mutex_);
    Json out = Json::object();
    for (const auto& s : body["deviceserials"]) {
        std::string serial = member_text(Json{{"s", s}}, "s");
        if (!serial.empty() && db_.devices.contains(serial)) out[serial] = db_.devices[serial];
    }
    return Reply{200, out.dump()};
}

StatsServer::Reply StatsServer::devicedic3(const httplib::Request&, const Json& body) {
    require_map(body);
    std::string mac32 = require_text(body, "mac32");
    std::lock_guard lock(mutex_);
    if (!db_.devices3.contains(mac32)) throw HttpError(404, "unknown device " + mac32);
    return Reply{200, db_.devices3[mac32].dump()};
}

StatsServer::Reply StatsServer::gpssessions(const httplib::Request&, const Json& body) {
    require_map(body);
    require_text(body, "user");
    if (!body.contains("dates") || !body["dates"].is_array())
        throw HttpError(400, "dates must be a list");
    static const std::regex date(R"(\d{4}/\d{2}/\d{2})");
    for (const auto& d : body["dates"]) {
        if (!d.is_string() || !std::regex_match(d.get<std::string>(), date))
            throw HttpError(400, "dates must be texts YYYY/MM/DD");
    }
    return Reply{200, Json{{"created", body["dates"].size()}}.dump()};
}

StatsServer::Reply StatsServer::chunkgroups(const httplib::Request&, const Json& body) {
    require_map(body);
    require_text(body, "user");
    std::lock_guard lock(mutex_);
    long id = db_.next_chunkgroup++;
    return Reply{201, Json{{"id", id}}.dump()};
}

StatsServer::Reply StatsServer::uploadcredentials(const httplib::Request&, const Json&) {
    std::lock_guard lock(mutex_);
    const Credentials& c = db_.credentials;
    Json out{{"accesskey", c.accesskey},
             {"secretkey", c.secretkey},
             {"bucket", c.bucket},
             {"region", c.region}};
    if (!c.sessiontoken.empty()) out["sessiontoken"] = c.sessiontoken;
    return Reply{200, out.dump()};
}

StatsServer::Reply StatsServer::uploadcomplete(const httplib::Request&, const Json& body) {
    require_map(body);
    require_text(body, "user");
    std::string key = require_text(body, "s3filename");
    std::string bucket = credentials().bucket;
    Reply r{200, Json::object().dump()};
    r.journal_extra["object_found"] = object_exists_ ? object_exists_(bucket, key) : false;
    return r;
}

StatsServer::Reply StatsServer::firmware(const httplib::Request&, const Json& body) {
    require_map(body);
    std::string id = require_text(body, "appsha");
    std::lock_guard lock(mutex_);
    auto it = db_.firmware.find(id);
    if (it == db_.firmware.end()) throw HttpError(404, "no firmware " + id);
    return Reply{200, it->second, "application/octet-stream"};
}

StatsServer::Reply StatsServer::partition(const httplib::Request& req, const Json&) {
    std::string id = req.get_param_value("firmware");
    if (id.empty()) throw HttpError(400, "missing firmware parameter");
    if (req.get_param_value("type") != "partition") throw HttpError(400, "type must be partition");
    std::lock_guard lock(mutex_);
    auto it = db_.partitions.find(id);
    if (it == db_.partitions.end()) throw HttpError(404, "no firmware " + id);
    return Reply{200, it->second, "application/octet-stream"};
}

StatsServer::Reply StatsServer::applogin(const httplib::Request& req, const Json&) {
    std::string user, password;
    if (!basic_credentials(req, user, password)) throw HttpError(401, "authorization required");
    std::lock_guard lock(mutex_);
    if (!db_.users.contains(user) || member_text(db_.users[user], "password") != password)
        throw HttpError(401, "bad user or password");
    Json record = db_.users[user].value("record", Json::object());
    return Reply{200, record.dump()};
}

StatsServer::Reply StatsServer::newserial(const httplib::Request& req, const Json& body) {
    std::string user, password;
    if (!basic_credentials(req, user, password)) throw HttpError(401, "authorization required");
    std::lock_guard lock(mutex_);
    if (db_.device_account_user.empty() || user != db_.device_account_user ||
        password != db_.device_account_password)
        throw HttpError(401, "bad user or password");
    if (!body.is_object() || !body.contains("product") || !body.contains("stepping"))
        throw HttpError(400, "product and stepping required");
    long serial = db_.next_serial++;
    return Reply{201, Json{{"serial", std::to_string(serial)}}.dump()};
}

StatsServer::Reply StatsServer::postdatauser(const httplib::Request&, const Json& body) {
    require_map(body);
    require_text(body, "user");
    return Reply{200, Json::object().dump()};
}

Json StatsServer::snapshot() const {
    std::lock_guard lock(mutex_);
    Json firmware = Json::object();
    for (const auto& [id, image] : db_.firmware) firmware[id] = Json{{"bytes", image.size()}};
    Json partitions = Json::object();
    for (const auto& [id, image] : db_.partitions) partitions[id] = Json{{"bytes", image.size()}};
    const Credentials& c = db_.credentials;
    return masked(Json{
        {"status_message", db_.status_message},
        {"server_status", db_.server_status},
        {"upgrade_version", db_.upgrade_version},
        {"clock_offset", db_.clock_offset},
        {"credentials", {{"accesskey", c.accesskey}, {"bucket", c.bucket}, {"region", c.region}}},
        {"devices", db_.devices},
        {"devices3", db_.devices3},
        {"firmware", firmware},
        {"partitions", partitions},
        {"faults", faults_.size()}});
}

void StatsServer::patch_device(const std::string& table, const std::string& key, const Json& patch,
                               bool replace) {
    if (!patch.is_object()) throw HttpError(400, "body must be a JSON map");
    std::lock_guard lock(mutex_);
    Json* t = table == "devices" ? &db_.devices : table == "devices3" ? &db_.devices3 : nullptr;
    if (!t) throw HttpError(404, "no table " + table);
    if (replace || !t->contains(key)) (*t)[key] = Json::object();
    (*t)[key].merge_patch(patch);
}

void StatsServer::set_status(const Json& body) {
    if (!body.is_object()) throw HttpError(400, "body must be a JSON map");
    std::lock_guard lock(mutex_);
    for (auto it = body.begin(); it != body.end(); ++it) {
        const std::string& k = it.key();
        const Json& v = it.value();
        if (k == "clock_offset") {
            if (!v.is_number()) throw HttpError(400, "clock_offset must be a number");
            db_.clock_offset = v.get<double>();
            continue;
        }
        if (!v.is_string()) throw HttpError(400, k + " must be a text");
        if (k == "status_message")
            db_.status_message = v.get<std::string>();
        else if (k == "server_status")
            db_.server_status = v.get<std::string>();
        else if (k == "upgrade_version")
            db_.upgrade_version = v.get<std::string>();
        else
            throw HttpError(400, "unknown member " + k);
    }
}

void StatsServer::add_fault(const Json& body) {
    if (!body.is_object()) throw HttpError(400, "body must be a JSON map");
    Fault f;
    f.path = body.value("path", std::string("*"));
    f.method = body.value("method", std::string());
    try {
        f.status = body.value("status", 0);
        f.body = body.value("body", std::string());
        f.delay = body.value("delay", 0.0);
        f.count = body.value("count", -1L);
    } catch (const std::exception&) {
        throw HttpError(400, "status, delay and count must be numbers, body a text");
    }
    if (f.status == 0 && f.delay <= 0) throw HttpError(400, "a fault needs a status or a delay");
    if (f.status && (f.status < 100 || f.status > 599))
        throw HttpError(400, "status must be 100 to 599");
    if (f.delay < 0 || f.delay > 600) throw HttpError(400, "delay must be 0 to 600 seconds");
    std::lock_guard lock(mutex_);
    faults_.push_back(f);
}

void StatsServer::clear_faults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

}  // namespace kelvo::sim
