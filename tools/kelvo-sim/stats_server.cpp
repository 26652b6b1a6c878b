/*
 * Simulates the server side of the client's HTTP interface from an in-memory database. install()
 * ties paths to handlers through route(), and requests then pass through serve(), which decodes
 * and checks the body, applies matching faults, calls the handler and journals the outcome before
 * answering. Handlers return a Reply or throw: ClientMistake leaves a protocol error in the
 * journal, a plain HttpError is an ordinary refusal. Requests and control methods share the
 * database and the fault list under mutex_, which is not recursive, so a method holding it must
 * not call another one that locks it.
 */
#include "stats_server.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <regex>
#include <thread>

#include "http_util.h"

namespace kelvo::sim {
namespace {

// Wall clock time in seconds with a fraction. It can jump when the system clock is set, so it
// suits a time stamp but not the measuring of intervals.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A request that breaks the client's side of the interface (encoding, members, types): the
// journal records it as a protocol error.
struct ClientMistake : HttpError {
    using HttpError::HttpError;
};

const Json& require_map(const Json& body) {
    if (!body.is_object()) throw ClientMistake(400, "body must be a JSON map");
    return body;
}

// The result is a reference into `body` and must not outlive it. The map check comes first because
// contains() is simply false for a list or a null, which would then be reported as a missing
// member. The contains() check is needed because [] on a const map requires the key to exist.
const Json& require_member(const Json& body, const std::string& key) {
    require_map(body);
    if (!body.contains(key)) throw ClientMistake(400, "missing member " + key);
    return body[key];
}

// A member that must be present and not null (a text or a number: ids the client may keep
// in either form).
std::string require_scalar(const Json& body, const std::string& key) {
    std::string value = member_text(body, key);
    // member_text() gives the same empty text for an absent member, a null, a boolean, a list, a
    // map and an empty text. require_member() throws for the absent one, so the error after it can
    // name the type of a member that is there.
    if (value.empty()) {
        require_member(body, key);
        throw ClientMistake(400, "member " + key + " must be a text or a number, not " +
                                     std::string(body[key].type_name()));
    }
    return value;
}

std::string require_string(const Json& body, const std::string& key) {
    const Json& v = require_member(body, key);
    // The type is tested before the text is read: get() on another type throws a library
    // exception, which serve() would answer with 500 instead of 400.
    if (!v.is_string() || v.get<std::string>().empty())
        throw ClientMistake(
            400, "member " + key + " must be a non-empty text, not " +
                     (v.is_string() ? std::string("an empty text") : std::string(v.type_name())));
    return v.get<std::string>();
}

// A whole JSON number (not a text, not a fraction) from `low` to `high`.
long long require_integer(const Json& body, const std::string& key, long long low, long long high) {
    const Json& v = require_member(body, key);
    bool whole = v.is_number_integer();
    long long n = 0;
    if (whole) {
        // The parser stores non-negative numbers as unsigned, so they are compared with `high`
        // before the cast: 18446744073709551615 would turn into -1 as a long long, but here it
        // already fails `u <= high`. This needs a `high` that is not negative.
        if (v.is_number_unsigned()) {
            auto u = v.get<unsigned long long>();
            whole = u <= static_cast<unsigned long long>(high);
            n = static_cast<long long>(u);
        } else {
            n = v.get<long long>();
        }
    }
    // A fraction, a text or 5.0 (a float to the parser) leaves `whole` false. Negative numbers
    // come through the signed branch and meet the `low` test here.
    if (!whole || n < low || n > high)
        throw ClientMistake(400, "member " + key + " must be a whole number from " +
                                     std::to_string(low) + " to " + std::to_string(high) +
                                     ", not " + v.dump());
    return n;
}

// The test for an empty text is needed because all_of() is true for an empty range. The characters
// are taken as unsigned because isdigit() is undefined for negative values.
bool all_digits(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

std::string member_text(const Json& map, const std::string& key) {
    if (!map.is_object() || !map.contains(key)) return {};
    const Json& v = map[key];
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return std::to_string(v.get<long long>());
    if (v.is_number_float()) {
        double d = v.get<double>();
        // A float with a whole value is written like an integer, so 12.0 and 12 both give "12" and
        // compare equal as ids, while 1.5 stays "1.5". Below 1e15 a double holds whole numbers
        // exactly and the cast fits; larger values keep their JSON form.
        if (std::floor(d) == d && std::fabs(d) < 1e15)
            return std::to_string(static_cast<long long>(d));
        return v.dump();
    }
    return {};
}

// `user` and `password` are written only on success, so after a false they still hold what the
// caller put in.
bool basic_credentials(const httplib::Request& req, std::string& user, std::string& password) {
    std::string auth = client_header(req, "Authorization");
    // The scheme name is compared in lower case, so "BASIC " passes too. The length test also
    // keeps substr(6) below within the text.
    if (auth.size() < 6 || lower_text(auth.substr(0, 6)) != "basic ") return false;
    auto decoded = base64_decode(auth.substr(6));
    if (!decoded) return false;
    // The first colon divides the two: "u1:a:b" gives the user "u1" and the password "a:b". A user
    // name therefore cannot hold a colon, a password can.
    size_t colon = decoded->find(':');
    if (colon == std::string::npos) return false;
    user = decoded->substr(0, colon);
    password = decoded->substr(colon + 1);
    return true;
}

Json journal_headers(const httplib::Request& req) {
    Json out = Json::object();
    for (const std::string& name : client_header_names(req)) {
        out[name] = client_header(req, name);
    }
    return out;  // masked, after the secret search, when the entry is added
}

// The journal is kept by reference and must outlive this object. The database is owned here, so
// run-time changes act on this copy. `object_exists` may be an empty function; uploadcomplete()
// then counts the object as not found.
StatsServer::StatsServer(ServerDb db, Journal& journal, ObjectProbe object_exists)
    : db_(std::move(db)), journal_(journal), object_exists_(std::move(object_exists)) {}

// Returns a copy made under the lock, so the caller can go on using it without holding anything.
// It takes mutex_ itself and must be called before a handler locks it.
Credentials StatsServer::credentials() const {
    std::lock_guard lock(mutex_);
    return db_.credentials;
}

// Compares byte for byte without padding, unlike match_partition(), so one extra byte at the end
// means no match.
std::optional<std::string> StatsServer::match_firmware(const std::string& image) const {
    std::lock_guard lock(mutex_);
    for (const auto& [id, candidate] : db_.firmware) {
        if (candidate == image) return id;
    }
    return std::nullopt;
}

std::optional<std::string> StatsServer::match_partition(const std::string& image) const {
    auto padded = [](std::string data) {
        // Rounds the size up to whole blocks: 5000 bytes become (5000 + 4095) / 4096 = 2 blocks,
        // 8192 bytes; 4096 bytes stay 4096 and an empty image stays empty.
        data.resize((data.size() + 4095) / 4096 * 4096, '\0');
        return data;
    };
    // The received image is padded once, before the lock is taken. The lambda takes its argument
    // by value, so the stored images keep their own length.
    std::string received = padded(image);
    std::lock_guard lock(mutex_);
    for (const auto& [id, candidate] : db_.partitions) {
        if (padded(candidate) == received) return id;
    }
    return std::nullopt;
}

void StatsServer::install(HttpFront& http) {
    // Wraps a member function as a Handler. The wrapper holds `this`, so the server object must
    // stay at its address for as long as `http` can deliver requests.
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
    // The pattern matches any path, so it is registered after the specific ones. "ANY" makes
    // serve() skip its method check, which leaves the 404 of the handler as the answer.
    route(http, "ANY", ".*", unknown);
}

void StatsServer::route(HttpFront& http, const std::string& method, const std::string& pattern,
                        Handler handler) {
    // The closures below are copied into up to five registrations; through the shared pointer they
    // all use one handler, which lives as long as the last of them.
    auto h = std::make_shared<Handler>(std::move(handler));
    // Despite its name this closure serves the other named methods as well. The captured `method`
    // is the one the route allows, and serve() compares it with the method the client really used.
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
        // A genuine POST to a GET path arrives here too. serve() tells the two apart by
        // original_method() and answers the POST with 405.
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

// Collects all waiting faults that match the request into one and uses up one count of each. `out`
// is overwritten even when nothing matches; it then holds a Fault without effect.
bool StatsServer::take_fault(const std::string& method, const std::string& path, Fault& out) {
    std::lock_guard lock(mutex_);
    bool found = false;
    Fault merged;
    for (auto it = faults_.begin(); it != faults_.end();) {
        bool match =
            (it->path == "*" || it->path == path) && (it->method.empty() || it->method == method);
        if (match && it->count != 0) {
            // Status and body travel together: the last matching fault with a status decides both.
            // The delays are not added up; the longest one counts.
            if (it->status) {
                merged.status = it->status;
                merged.body = it->body;
            }
            merged.delay = std::max(merged.delay, it->delay);
            merged.drop = merged.drop || it->drop;
            if (it->not_json) {
                merged.not_json = true;
                if (!it->body.empty()) merged.body = it->body;
            }
            // Names to omit pile up over the matching faults, and the merges are combined in list
            // order: {"a":1} followed by {"a":2,"b":3} gives {"a":2,"b":3}.
            merged.omit.insert(merged.omit.end(), it->omit.begin(), it->omit.end());
            if (it->merge.is_object()) {
                if (!merged.merge.is_object()) merged.merge = Json::object();
                merged.merge.merge_patch(it->merge);
            }
            found = true;
            // A count of -1 is not above 0, so it is left alone and the fault stays until cleared.
            // A count of 2 goes to 1 with the first matching request and to 0 with the second,
            // which removes the fault. erase() returns the next element, so the step at the end of
            // the loop must be skipped.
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

void StatsServer::apply_reply_fault(const Fault& fault, Reply& reply) {
    // A body that is not JSON has no members to change, so this case ends here and `omit` and
    // `merge` are ignored.
    if (fault.not_json) {
        reply.body =
            fault.body.empty() ? "<html><body><h1>502 Bad Gateway</h1></body></html>" : fault.body;
        reply.content_type = "text/html";
        return;
    }
    if (fault.omit.empty() && !fault.merge.is_object()) return;
    Json value;
    try {
        // Replies such as a firmware image or the plain status text do not parse as a map. They go
        // out unchanged instead of turning the fault into a server error.
        value = Json::parse(reply.body);
    } catch (const std::exception&) {
        return;
    }
    if (!value.is_object()) return;
    // Members are removed before the merge, so a member named in both ends up in the reply with
    // the merged value.
    for (const auto& member : fault.omit) value.erase(member);
    if (fault.merge.is_object()) value.merge_patch(fault.merge);
    reply.body = value.dump();
}

// Runs one request from decoding to answer. Checks go from the outside in: body encoding, method,
// faults, JSON, then the handler. An exception at any of these steps becomes the reply, so the
// journal entry after the try block is written for refused requests too.
void StatsServer::serve(const httplib::Request& req, httplib::Response& res,
                        const std::string& route_method, const Handler& handler) {
    // HttpFront delivers a GET with a body as POST, so the method the client used has to be
    // recovered before anything is compared or journaled.
    std::string method = original_method(req);
    Json journal_entry_body;
    Json extra = Json::object();
    extra["headers"] = journal_headers(req);
    std::string user, password;
    if (basic_credentials(req, user, password))
        extra["auth"] = Json{{"user", user}, {"password", "***"}};
    Reply reply;
    bool dropped = false;
    try {
        // The body as it arrived: the client compresses with zlib and labels it "gzip".
        std::string body;
        std::string encoding = lower_text(client_header(req, "Content-Encoding"));
        BodyForm form = BodyForm::none;
        if (!req.body.empty()) {
            if (encoding.empty() || encoding == "identity") {
                form = BodyForm::plain;
                body = req.body;
                // The client is expected to compress only when that makes the body shorter. With
                // 100 plain bytes and a stream of 90, sending plain breaks the rule; with a stream
                // of 100 it does not, and sending that stream would. A breach is only noted in the
                // journal and the request is still answered.
                if (zlib_compress(body).size() < body.size())
                    extra["compression_rule_broken"] =
                        "sent plain although the zlib stream is shorter";
            } else {
                form = compressed_form(req.body, body);
                if (form == BodyForm::zlib && req.body.size() >= body.size())
                    extra["compression_rule_broken"] =
                        "sent compressed although the zlib stream is not shorter";
            }
        }
        // Form and body are put aside for the journal before the checks below can throw, so a
        // refused request still shows what arrived. An undecodable body is recorded by its size
        // alone.
        extra["body_form"] = body_form_name(form);
        journal_entry_body = form == BodyForm::undecodable
                                 ? Json{{"bytes", req.body.size()}, {"undecodable", true}}
                                 : journal_body(body);
        // Any body that is neither absent nor plain must carry the label "gzip". This comes before
        // the tests of the form, so a wrong label gives 415 whatever the bytes are.
        if (form != BodyForm::none && form != BodyForm::plain && encoding != "gzip")
            throw ClientMistake(415, "unexpected Content-Encoding '" + encoding +
                                         "': the client labels its zlib stream \"gzip\"");
        if (form == BodyForm::gzip || form == BodyForm::raw_deflate)
            throw ClientMistake(400, std::string("a ") + body_form_name(form) +
                                         " body under Content-Encoding: gzip (a zlib stream "
                                         "is expected)");
        if (form == BodyForm::undecodable)
            throw ClientMistake(400,
                                "body under Content-Encoding " + encoding + " does not decompress");
        if (route_method != method && route_method != "ANY") {
            throw ClientMistake(405, "method " + method + " not allowed here");
        }
        // A parse failure is kept as null and reported only after the faults, so a forced error or
        // a drop also covers requests with a broken body. An empty body leaves null as well, and
        // the handlers that need members refuse it.
        Json json_value;
        if (!body.empty()) {
            try {
                json_value = Json::parse(body);
            } catch (const std::exception&) {
                json_value = nullptr;
            }
        }
        Fault fault;
        // Faults are taken after the encoding and method checks, so a request refused there does
        // not use up a count. One whose body is not JSON does.
        bool faulted = take_fault(method, req.path, fault);
        if (faulted) {
            extra["fault"] = true;
            if (fault.delay > 0)
                std::this_thread::sleep_for(std::chrono::duration<double>(fault.delay));
            if (fault.drop) {
                dropped = true;
                // Status 0 stands in the journal for a request that got no answer.
                throw HttpError(0, "connection dropped");
            }
            // A forced status outside 200 to 299 replaces the call: the handler does not run and
            // no id or serial is handed out. A forced 2xx lets the handler do its work and then
            // replaces only the status.
            if (fault.status && (fault.status < 200 || fault.status > 299)) {
                throw HttpError(fault.status,
                                fault.body.empty() ? "simulated server error" : fault.body);
            }
        }
        if (!body.empty() && json_value.is_null()) throw ClientMistake(400, "body is not JSON");
        reply = handler(req, json_value);
        if (faulted && fault.status) reply.status = fault.status;
        if (faulted) apply_reply_fault(fault, reply);
    } catch (const ClientMistake& e) {
        reply.status = e.status;
        reply.body = Json{{"error", e.what()}}.dump();
        reply.content_type = "application/json";
        extra["protocol_error"] = e.what();
    } catch (const HttpError& e) {
        reply.status = e.status;
        reply.body = Json{{"error", e.what()}}.dump();
        reply.content_type = "application/json";
    } catch (const std::exception& e) {
        reply.status = 500;
        reply.body = Json{{"error", e.what()}}.dump();
        reply.content_type = "application/json";
    }
    // What the handler adds wins over an entry of the same name set above. After an exception from
    // the handler `reply` is still the default one, so there is nothing to add.
    for (auto it = reply.journal_extra.begin(); it != reply.journal_extra.end(); ++it)
        extra[it.key()] = it.value();
    if (dropped) extra["dropped"] = true;
    std::string query = raw_query(req);
    // The entry is added before the connection is dropped or the answer filled in, so a dropped
    // request is journaled as well. The status is the one after faults.
    journal_.add("server", method, req.path, query, journal_entry_body, reply.status, extra);
    if (dropped) {
        HttpFront::drop_connection();
        return;
    }
    res.status = reply.status;
    res.set_content(reply.body, reply.content_type.c_str());
}

StatsServer::Reply StatsServer::checkserver(const httplib::Request&, const Json&) {
    std::lock_guard lock(mutex_);
    return Reply{200, db_.status_message, "text/plain"};
}

StatsServer::Reply StatsServer::check_status_version(const httplib::Request&, const Json& body) {
    require_string(body, "kelvosync_version");
    std::lock_guard lock(mutex_);
    Json out{{"kelvosync_upgrade_version", db_.upgrade_version},
             {"server_status", db_.server_status}};
    return Reply{200, out.dump()};
}

StatsServer::Reply StatsServer::timestamp(const httplib::Request&, const Json&) {
    std::lock_guard lock(mutex_);
    // Rounds to milliseconds: 12.34567 becomes 12345.67, then 12346, then 12.346. The offset is in
    // seconds and may be negative to set the simulated clock back.
    double stamp = std::round((now_seconds() + db_.clock_offset) * 1000.0) / 1000.0;
    return Reply{200, Json{{"stamp", stamp}}.dump()};
}

StatsServer::Reply StatsServer::devicedic(const httplib::Request&, const Json& body) {
    const Json& serials = require_member(body, "deviceserials");
    // The client asks for one sensor, by its serial as text (decimal digits).
    if (!serials.is_array() || serials.size() != 1 || !serials[0].is_string() ||
        !all_digits(serials[0].get<std::string>()))
        throw ClientMistake(400,
                            "deviceserials must be a list of one serial as a text of "
                            "digits, not " +
                                serials.dump());
    std::string serial = serials[0].get<std::string>();
    std::lock_guard lock(mutex_);
    Json out = Json::object();
    // An unknown serial gives an empty map with status 200, unlike devicedic3(), which answers
    // 404. contains() is asked first because [] would add the missing serial to the database.
    if (db_.devices.contains(serial)) out[serial] = db_.devices[serial];
    return Reply{200, out.dump()};
}

StatsServer::Reply StatsServer::devicedic3(const httplib::Request&, const Json& body) {
    // The sensor's 32-bit address as the status reports it: a whole number, not a text.
    std::string mac32 = std::to_string(require_integer(body, "mac32", 0, 4294967295LL));
    std::lock_guard lock(mutex_);
    if (!db_.devices3.contains(mac32)) throw HttpError(404, "unknown device " + mac32);
    return Reply{200, db_.devices3[mac32].dump()};
}

StatsServer::Reply StatsServer::gpssessions(const httplib::Request&, const Json& body) {
    require_scalar(body, "user");
    const Json& dates = require_member(body, "dates");
    if (!dates.is_array()) throw ClientMistake(400, "dates must be a list");
    // Built once and reused by later calls. regex_match() must cover the whole text, so
    // "2024/01/02 10:00" is refused. An empty list passes and reports 0 created.
    static const std::regex date(R"(\d{4}/\d{2}/\d{2})");
    for (const auto& d : dates) {
        if (!d.is_string() || !std::regex_match(d.get<std::string>(), date))
            throw ClientMistake(400, "dates must be texts YYYY/MM/DD");
    }
    return Reply{200, Json{{"created", dates.size()}}.dump()};
}

std::vector<int> StatsServer::generations_of_owner(const Json& user) const {
    // The value is wrapped in a map so that member_text() can convert it: an owner sent as 17
    // matches a record that holds "17".
    std::string owner = member_text(Json{{"u", user}}, "u");
    std::vector<int> found;
    auto add = [&found](int g) {
        // Keeps each generation once, however many sensors the owner has.
        if (std::find(found.begin(), found.end(), g) == found.end()) found.push_back(g);
    };
    std::lock_guard lock(mutex_);
    for (const auto& record : db_.devices) {
        // Without the test for an empty owner, records that have no userid would match, since
        // their text is empty too.
        if (member_text(record, "userid") != owner || owner.empty()) continue;
        std::string product = member_text(record, "product");
        if (product.rfind("kelvo1", 0) == 0) {
            add(1);
        } else if (product.rfind("kelvo2", 0) == 0) {
            add(2);
        } else {
            // The product does not tell the generation, so both that share this table remain
            // possible.
            add(1);
            add(2);
        }
    }
    for (const auto& record : db_.devices3) {
        if (member_text(record, "userid") == owner && !owner.empty()) add(3);
    }
    // An owner without sensors in the database could be calling from any generation, so none is
    // ruled out.
    if (found.empty()) found = {1, 2, 3};
    std::sort(found.begin(), found.end());
    return found;
}

StatsServer::Reply StatsServer::chunkgroups(const httplib::Request&, const Json& body) {
    require_scalar(body, "user");
    // What each generation sends: the first `numchunks`, the second `numchunks` and `meta`,
    // the third `meta`. The owner's sensors say which generations may be calling.
    bool has_numchunks = body.contains("numchunks");
    bool has_meta = body.contains("meta");
    if (has_numchunks) require_integer(body, "numchunks", 1, 1000000000);
    if (has_meta && !body["meta"].is_object())
        throw ClientMistake(400,
                            "member meta must be a map (the state machine dictionary), "
                            "not " +
                                std::string(body["meta"].type_name()));
    // generations_of_owner() locks mutex_, so it has to run before this handler takes the lock
    // further down.
    std::vector<int> candidates = generations_of_owner(body["user"]);
    std::optional<int> generation;
    for (int g : candidates) {
        bool needs_numchunks = g == 1 || g == 2;
        bool needs_meta = g == 2 || g == 3;
        // The lowest generation whose required members are all present is taken. With candidates 2
        // and 3 and only `meta` sent, 2 fails for lack of `numchunks` and 3 is chosen; with 2 as
        // the only candidate the same body is refused.
        if ((!needs_numchunks || has_numchunks) && (!needs_meta || has_meta)) {
            generation = g;
            break;
        }
    }
    if (!generation) {
        std::string wanted;
        for (int g : candidates) {
            if (!wanted.empty()) wanted += "; ";
            wanted += g == 1   ? "generation 1 sends numchunks"
                      : g == 2 ? "generation 2 sends numchunks and meta"
                               : "generation 3 sends meta";
        }
        throw ClientMistake(400, std::string("missing member ") +
                                     (has_numchunks ? "meta" : "numchunks") + " (" + wanted + ")");
    }
    std::lock_guard lock(mutex_);
    // The id is taken after all checks, so refused requests leave no gap. Reading and raising it
    // under the lock keeps two calls at once from getting the same one.
    long id = db_.next_chunkgroup++;
    Reply r{201, Json{{"id", id}}.dump()};
    r.journal_extra["generation"] = *generation;
    return r;
}

StatsServer::Reply StatsServer::uploadcredentials(const httplib::Request&, const Json&) {
    std::lock_guard lock(mutex_);
    const Credentials& c = db_.credentials;
    Json out{{"accesskey", c.accesskey},
             {"secretkey", c.secretkey},
             {"bucket", c.bucket},
             {"region", c.region}};
    // The member is left out, not sent empty, when there is no session token.
    if (!c.sessiontoken.empty()) out["sessiontoken"] = c.sessiontoken;
    return Reply{200, out.dump()};
}

StatsServer::Reply StatsServer::uploadcomplete(const httplib::Request&, const Json& body) {
    require_scalar(body, "user");
    std::string key = require_string(body, "s3filename");
    // The bucket is the one from the issued credentials, not something the client names. The
    // object is looked up without mutex_ held, so the probe is free to call methods of this server
    // that lock it.
    std::string bucket = credentials().bucket;
    std::optional<ObjectMeta> object =
        object_exists_ ? object_exists_(bucket, key) : std::optional<ObjectMeta>();
    bool checks;
    {
        std::lock_guard lock(mutex_);
        checks = db_.uploadcomplete_checks_object;
    }
    // With the check switched off a missing object is accepted, and only object_found in the
    // journal shows it.
    if (!object && checks) throw ClientMistake(404, "no object " + key + " in bucket " + bucket);
    Reply r{200, Json::object().dump()};
    r.journal_extra["object_found"] = object.has_value();
    if (object)
        r.journal_extra["object"] = Json{{"size", object->size},
                                         {"etag", object->etag},
                                         {"content_encoding", object->content_encoding},
                                         {"content_type", object->content_type}};
    return r;
}

StatsServer::Reply StatsServer::firmware(const httplib::Request&, const Json& body) {
    // The wanted id as the device dictionary holds it: a whole number.
    std::string id = std::to_string(require_integer(body, "appsha", 0, 4294967295LL));
    std::lock_guard lock(mutex_);
    auto it = db_.firmware.find(id);
    if (it == db_.firmware.end()) throw HttpError(404, "no firmware " + id);
    return Reply{200, it->second, "application/octet-stream"};
}

StatsServer::Reply StatsServer::partition(const httplib::Request& req, const Json&) {
    // An absent parameter reads as an empty text, so this one test covers both cases. Unlike
    // firmware(), the id comes from the query and is used as the text it is.
    std::string id = req.get_param_value("firmware");
    if (id.empty()) throw ClientMistake(400, "missing firmware parameter");
    if (req.get_param_value("type") != "partition")
        throw ClientMistake(400, "type must be partition");
    std::lock_guard lock(mutex_);
    auto it = db_.partitions.find(id);
    if (it == db_.partitions.end()) throw HttpError(404, "no firmware " + id);
    return Reply{200, it->second, "application/octet-stream"};
}

StatsServer::Reply StatsServer::applogin(const httplib::Request& req, const Json&) {
    std::string user, password;
    if (!basic_credentials(req, user, password)) throw HttpError(401, "authorization required");
    std::lock_guard lock(mutex_);
    // contains() runs first so that [] does not create the unknown user. An unknown user and a
    // wrong password get the same answer, and as plain HttpErrors neither counts as a protocol
    // error.
    if (!db_.users.contains(user) || member_text(db_.users[user], "password") != password)
        throw HttpError(401, "bad user or password");
    Json record = db_.users[user].value("record", Json::object());
    return Reply{200, record.dump()};
}

StatsServer::Reply StatsServer::newserial(const httplib::Request& req, const Json& body) {
    std::string user, password;
    if (!basic_credentials(req, user, password)) throw HttpError(401, "authorization required");
    std::lock_guard lock(mutex_);
    // An empty account name in the database switches this endpoint off: the request is refused
    // whatever credentials it carries.
    if (db_.device_account_user.empty() || user != db_.device_account_user ||
        password != db_.device_account_password)
        throw HttpError(401, "bad user or password");
    if (!body.is_object() || !body.contains("product") || !body.contains("stepping"))
        throw ClientMistake(400, "product and stepping required");
    // Taken only after login and body have passed, so refused requests use up no serial. It is
    // sent as text, the form in which devicedic() expects serials.
    long serial = db_.next_serial++;
    return Reply{201, Json{{"serial", std::to_string(serial)}}.dump()};
}

StatsServer::Reply StatsServer::postdatauser(const httplib::Request&, const Json& body) {
    require_scalar(body, "user");
    return Reply{200, Json::object().dump()};
}

Json StatsServer::snapshot() const {
    std::lock_guard lock(mutex_);
    Json firmware = Json::object();
    // Images are shown by their size, as raw bytes are not valid JSON text.
    for (const auto& [id, image] : db_.firmware) firmware[id] = Json{{"bytes", image.size()}};
    Json partitions = Json::object();
    for (const auto& [id, image] : db_.partitions) partitions[id] = Json{{"bytes", image.size()}};
    // The secret key and the session token are left out here, and the whole result goes through
    // masked() as well.
    const Credentials& c = db_.credentials;
    return masked(Json{
        {"status_message", db_.status_message},
        {"server_status", db_.server_status},
        {"upgrade_version", db_.upgrade_version},
        {"clock_offset", db_.clock_offset},
        {"credentials", {{"accesskey", c.accesskey}, {"bucket", c.bucket}, {"region", c.region}}},
        {"uploadcomplete_checks_object", db_.uploadcomplete_checks_object},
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
    // Replacing starts from an empty record, so only members of the patch remain; otherwise they
    // are laid over the existing record. A key not yet in the table gets a new record. A null in
    // the patch removes that member.
    if (replace || !t->contains(key)) (*t)[key] = Json::object();
    (*t)[key].merge_patch(patch);
}

void StatsServer::set_status(const Json& body) {
    if (!body.is_object()) throw HttpError(400, "body must be a JSON map");
    std::lock_guard lock(mutex_);
    for (auto it = body.begin(); it != body.end(); ++it) {
        const std::string& k = it.key();
        const Json& v = it.value();
        // The two members that are not texts are handled first and leave by `continue`, so the
        // text check below can cover all the others.
        if (k == "clock_offset") {
            if (!v.is_number()) throw HttpError(400, "clock_offset must be a number");
            db_.clock_offset = v.get<double>();
            continue;
        }
        if (k == "uploadcomplete_checks_object") {
            if (!v.is_boolean())
                throw HttpError(400, "uploadcomplete_checks_object must be true or false");
            db_.uploadcomplete_checks_object = v.get<bool>();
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
    static const char* known[] = {"path",  "method", "status", "body", "delay",
                                  "count", "drop",   "reply",  "omit", "merge"};
    // Unknown names are refused, because a misspelt member would otherwise be ignored and the
    // fault would act differently from what was asked.
    for (auto it = body.begin(); it != body.end(); ++it) {
        if (std::find_if(std::begin(known), std::end(known),
                         [&](const char* k) { return it.key() == k; }) == std::end(known))
            throw HttpError(400, "unknown fault member " + it.key());
    }
    Fault f;
    // value() gives the default for an absent member but throws on a wrong type, which is turned
    // into a 400 here. The HttpError for `reply` is not a JSON exception and passes through this
    // catch unchanged.
    try {
        f.path = body.value("path", std::string("*"));
        f.method = body.value("method", std::string());
        f.status = body.value("status", 0);
        f.body = body.value("body", std::string());
        f.delay = body.value("delay", 0.0);
        f.count = body.value("count", -1L);
        f.drop = body.value("drop", false);
        std::string reply = body.value("reply", std::string());
        if (!reply.empty() && reply != "not_json")
            throw HttpError(400, "reply must be \"not_json\"");
        f.not_json = reply == "not_json";
        f.omit = body.value("omit", std::vector<std::string>());
        f.merge = body.value("merge", Json());
    } catch (const nlohmann::json::exception&) {
        throw HttpError(400,
                        "path, method, body and reply must be texts, status, delay and count "
                        "numbers, drop true or false, omit a list of member names");
    }
    if (!f.merge.is_null() && !f.merge.is_object())
        throw HttpError(400, "merge must be a map (a JSON merge patch of the reply)");
    // Path, method, body and count only say where, how often or with what text a fault acts. One
    // made of these alone would change nothing and is refused.
    if (f.status == 0 && f.delay <= 0 && !f.drop && !f.not_json && f.omit.empty() &&
        f.merge.is_null())
        throw HttpError(400, "a fault needs a status, a delay, drop, reply, omit or merge");
    if (f.status && (f.status < 100 || f.status > 599))
        throw HttpError(400, "status must be 100 to 599");
    if (f.delay < 0 || f.delay > 600) throw HttpError(400, "delay must be 0 to 600 seconds");
    // -1 is both the default and the value for "until cleared", so it passes; 0 would be a fault
    // that take_fault() skips and does not remove.
    if (f.count == 0 || f.count < -1) throw HttpError(400, "count must be at least 1");
    std::lock_guard lock(mutex_);
    // Added at the end, which makes it the one that decides when take_fault() merges several with
    // a status.
    faults_.push_back(f);
}

void StatsServer::clear_faults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

Json StatsServer::faults() const {
    std::lock_guard lock(mutex_);
    Json out = Json::array();
    for (const auto& f : faults_) {
        Json item{{"path", f.path}, {"count", f.count}};
        // The method is left out for a fault that applies to every method.
        if (!f.method.empty()) item["method"] = f.method;
        out.push_back(item);
    }
    return out;
}

}  // namespace kelvo::sim
