/*
 * Performs one HTTP exchange for each open() call: it joins the address, checks whether
 * credentials may travel there, encodes the body, sets matching headers and unpacks the reply.
 * Error statuses are returned like any others, so judging the code is left to the caller.
 */
#include "cloud/url_lib.h"

#include <algorithm>
#include <cctype>
#include <regex>

#include "cloud/codec.h"
#include "cloud/text_codec.h"
#include "core/build_config.h"
#include "core/json_text.h"

namespace kelvo {

bool basic_credentials_may_go_to(const std::string& address) {
    std::string url = address;
    std::transform(url.begin(), url.end(), url.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (url.rfind("https://", 0) == 0) return true;
    if (url.rfind("http://", 0) != 0) return false;
    // Without a path, query or fragment the search gives npos and the substring runs to the end.
    // "user@localhost:80" is then cut to "localhost:80" and finally to "localhost".
    std::string host = url.substr(7, url.find_first_of("/?#", 7) - 7);
    // The host follows the last "@"; text before it is user information and must not decide the
    // answer.
    if (const auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
    // Handled before the cut at ":", which would split an IPv6 address. Only a port may follow the
    // bracket.
    if (host.rfind("[::1]", 0) == 0) return host.size() == 5 || host[5] == ':';
    host = host.substr(0, host.find(':'));
    if (host == "localhost") return true;
    // 127.0.0.0/8, written as four numbers.
    static const std::regex loopback(R"(127\.\d{1,3}\.\d{1,3}\.\d{1,3})");
    // The whole host must match, so a longer name that merely starts with such numbers is refused.
    return std::regex_match(host, loopback);
}

EncodedBody encode_request_body(const std::optional<Json>& data, const std::string& compress) {
    EncodedBody encoded;
    if (!data || data->is_null()) return encoded;
    std::string text;
    if (data->is_string()) {
        text = data->get<std::string>();
        if (text.empty()) return encoded;  // an empty text is no body at all
    } else {
        JsonTextStyle style;
        // Sorted keys make the same data give the same text, whatever order it was built in.
        style.sort_keys = true;
        style.ensure_ascii = true;
        text = json_text(*data, style);
        encoded.json = true;
    }
    encoded.present = true;
    if (compress == "auto") {
        std::string packed = zlib_compress(text);
        // Compression is kept only if it saves bytes; a short text that grows or stays equal goes
        // out plain.
        if (packed.size() < text.size()) {
            encoded.body = std::move(packed);
            encoded.gzip = true;
            return encoded;
        }
    }
    encoded.body = std::move(text);
    return encoded;
}

UrlReply UrlLib::open(const UrlOpenArgs& args) {
    HttpRequest request;
    request.method = args.method;
    request.url = baseurl_ + args.url;
    request.timeout = args.timeout;
    request.headers.push_back({"User-Agent", std::string("KelvoSync/") + kVersion});

    if (args.username && args.password) {
        // Checked on the full address and before the session is used, so a refusal sends nothing.
        // With only one of name and password set, no Authorization header is added.
        if (!basic_credentials_may_go_to(request.url)) throw InsecureCredentials();
        request.headers.push_back(
            {"Authorization", "Basic " + base64_encode(*args.username + ":" + *args.password)});
    }

    const EncodedBody encoded = encode_request_body(args.data, args.compress);
    std::optional<std::string> contenttype = args.contenttype;
    // Data written as JSON overrides the caller's content type; a text keeps it.
    if (encoded.json) contenttype = "application/json";
    if (contenttype) request.headers.push_back({"Content-Type", *contenttype});
    // The header says gzip, the body is the zlib stream: that is what the server expects.
    if (encoded.gzip) request.headers.push_back({"Content-Encoding", "gzip"});
    // This is a view, so encoded must outlive perform().
    if (encoded.present) request.body = std::string_view(encoded.body);

    HttpResponse response = session_.perform(request);
    UrlReply reply;
    reply.code = response.status;
    // Parsing without exceptions marks bad JSON as discarded, which becomes null below. The body
    // is parsed and copied before it is moved into content.
    reply.json = Json::parse(response.body, nullptr, false);
    if (reply.json.is_discarded()) reply.json = Json();
    reply.msg = response.body;
    reply.content = std::move(response.body);
    return reply;
}

}  // namespace kelvo
