#include "cloud/url_lib.h"

#include "cloud/codec.h"
#include "cloud/text_codec.h"
#include "core/build_config.h"
#include "core/json_text.h"

namespace kelvo {

EncodedBody encode_request_body(const std::optional<Json>& data, const std::string& compress) {
    EncodedBody encoded;
    if (!data || data->is_null()) return encoded;
    std::string text;
    if (data->is_string()) {
        text = data->get<std::string>();
        if (text.empty()) return encoded;  // an empty text is no body at all
    } else {
        JsonTextStyle style;
        style.sort_keys = true;
        style.ensure_ascii = true;
        text = json_text(*data, style);
        encoded.json = true;
    }
    encoded.present = true;
    if (compress == "auto") {
        std::string packed = zlib_compress(text);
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

    if (args.username && args.password)
        request.headers.push_back(
            {"Authorization", "Basic " + base64_encode(*args.username + ":" + *args.password)});

    const EncodedBody encoded = encode_request_body(args.data, args.compress);
    std::optional<std::string> contenttype = args.contenttype;
    if (encoded.json) contenttype = "application/json";
    if (contenttype) request.headers.push_back({"Content-Type", *contenttype});
    // The header says gzip, the body is the zlib stream: that is what the server expects.
    if (encoded.gzip) request.headers.push_back({"Content-Encoding", "gzip"});
    if (encoded.present) request.body = std::string_view(encoded.body);

    HttpResponse response = session_.perform(request);
    UrlReply reply;
    reply.code = response.status;
    reply.json = Json::parse(response.body, nullptr, false);
    if (reply.json.is_discarded()) reply.json = Json();
    reply.msg = response.body;
    reply.content = std::move(response.body);
    return reply;
}

}  // namespace kelvo
