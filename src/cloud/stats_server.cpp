/*
 * Turns each stats server endpoint into one request and returns the handler's result unchanged.
 * The public methods choose path, HTTP method and JSON data, and they all end in the private
 * call(), which completes the address and attaches the logger. The base address and logger are
 * fixed at construction and only read here, so the calls need no particular order.
 */
#include "cloud/stats_server.h"

#include <cstdlib>

#include "cloud/text_codec.h"
#include "core/build_config.h"

namespace kelvo {

// The variable is read at each call, but a StatsServer keeps the address it was built with. A
// later change reaches only objects constructed afterwards.
std::string statsserver_baseurl() {
    const char* override = std::getenv("KELVOSYNC_SERVER_URL");
    // getenv gives null for an unset variable, so the pointer is tested before its first
    // character. A variable set to nothing counts as unset.
    if (override && *override) return override;
    return buildconfig().baseurl();
}

namespace {

// The url field holds just the path until call() completes it. Omitted data stays absent, which
// differs from an empty JSON object.
ServerRequestArgs request(std::string path, std::string method = "GET",
                          std::optional<Json> data = std::nullopt) {
    ServerRequestArgs args;
    args.url = std::move(path);
    args.method = std::move(method);
    args.data = std::move(data);
    return args;
}

}  // namespace

RequestResult StatsServer::call(ServerRequestArgs args) const {
    // Plain joining with no slash added: the paths begin with "/", so a base ending in "/" would
    // give "//time/stamp". Pass each request through here once, or the base is prefixed twice.
    args.url = baseurl_ + args.url;
    args.logger = logger_;
    return ServerRequestHandler(args);
}

RequestResult StatsServer::checkserver() const {
    return call(request(statspath::checkserver));
}

RequestResult StatsServer::check_status_version(const std::string& kelvosync_version) const {
    return call(request(statspath::check_status_version, "GET",
                        Json{{"kelvosync_version", kelvosync_version}}));
}

RequestResult StatsServer::timestamp() const {
    return call(request(statspath::timestamp));
}

RequestResult StatsServer::devicedic(const std::string& serial) const {
    // The key takes a list, so a single serial is wrapped: "A1" becomes {"deviceserials":["A1"]}.
    return call(
        request(statspath::devicedic, "GET", Json{{"deviceserials", Json::array({serial})}}));
}

RequestResult StatsServer::kelvo3_devicedic(const Json& mac32) const {
    return call(request(statspath::kelvo3_devicedic, "GET", Json{{"mac32", mac32}}));
}

RequestResult StatsServer::create_gpssessionsfromdates(const Json& user, const Json& dates) const {
    return call(request(statspath::create_gpssessionsfromdates, "POST",
                        Json{{"user", user}, {"dates", dates}}));
}

RequestResult StatsServer::chunkgroups(const Json& user, const std::optional<Json>& numchunks,
                                       const std::optional<Json>& meta) const {
    Json body{{"user", user}};
    // An absent optional leaves its key out altogether, while an optional holding JSON null still
    // sends the key with null. User 7 with numchunks 3 and no meta gives {"user":7,"numchunks":3}.
    if (numchunks) body["numchunks"] = *numchunks;
    if (meta) body["meta"] = *meta;
    return call(request(statspath::chunkgroups, "POST", std::move(body)));
}

RequestResult StatsServer::uploadcredentials() const {
    return call(request(statspath::uploadcredentials, "GET", Json::object()));
}

RequestResult StatsServer::gpsduploadcomplete(const Json& user,
                                              const std::string& s3filename) const {
    return call(request(statspath::gpsduploadcomplete, "POST",
                        Json{{"user", user}, {"s3filename", s3filename}}));
}

RequestResult StatsServer::kelvo3_uploadcomplete(const Json& user,
                                                 const std::string& s3filename) const {
    return call(request(statspath::kelvo3_uploadcomplete, "POST",
                        Json{{"user", user}, {"s3filename", s3filename}}));
}

RequestResult StatsServer::fw(const Json& appsha) const {
    return call(request(statspath::fw, "GET", Json{{"appsha", appsha}}));
}

RequestResult StatsServer::firmware_partition(const std::string& fwid) const {
    // The id becomes part of a query, so it is encoded first: "a&b" turns into "a%26b" and cannot
    // begin a second parameter.
    ServerRequestArgs args = request(std::string(statspath::firmware_s3download) +
                                     "?firmware=" + url_encode(fwid) + "&type=partition");
    args.retries = 1;
    return call(std::move(args));
}

RequestResult StatsServer::applogin(const std::string& username, const std::string& password,
                                    const std::string& qnetcallback) const {
    ServerRequestArgs args = request(statspath::applogin);
    // Name and password travel in their own fields, apart from the path and the data.
    args.username = username;
    args.password = password;
    args.qnetcallback = qnetcallback;
    args.qnetkey = "loginuser";
    return call(std::move(args));
}

RequestResult StatsServer::devices(const std::string& username, const std::string& password,
                                   const Json& product, const Json& stepping) const {
    ServerRequestArgs args =
        request(statspath::devices, "POST", Json{{"product", product}, {"stepping", stepping}});
    args.username = username;
    args.password = password;
    return call(std::move(args));
}

}  // namespace kelvo
