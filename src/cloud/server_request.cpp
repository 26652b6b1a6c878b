/*
 * Calls the server up to retries times and turns replies and errors into a RequestResult. Replies
 * outside 200 to 299, apart from the refusals that end the loop, are thrown inside the loop so
 * that they share the logging and pause of transport errors. The result is filled in place, sent
 * to a queue if one is named, and returned.
 */
#include "cloud/server_request.h"

#include "cloud/url_lib.h"
#include "core/queue_network.h"
#include "core/thread.h"
#include "core/wait.h"

namespace kelvo {

Json RequestResult::tojson() const {
    Json out = Json::object();
    out["issuccess"] = issuccess;
    out["code"] = code ? Json(*code) : Json();
    out["msg"] = msg;
    out["content"] = content;
    out["json"] = json;
    return out;
}

RequestResult ServerRequestHandler(const ServerRequestArgs& args) {
    const Logger fallback("ServerRequestHandler");
    const Logger& logger = args.logger ? *args.logger : fallback;

    UrlOpenArgs open;
    open.url = args.url;
    open.username = args.username;
    open.password = args.password;
    open.method = args.method;
    open.data = args.data;
    if (args.data && args.data->is_object()) open.contenttype = "application/json";
    open.timeout = kServerRequestTimeout;

    RequestResult result;
    UrlLib client;
    for (int attempt = 0; attempt < args.retries; ++attempt) {
        try {
            UrlReply reply = client.open(open);
            result.code = reply.code;
            result.content = std::move(reply.content);
            result.msg = std::move(reply.msg);
            result.json = std::move(reply.json);
            // A refusal (a bad request, credentials refused or forbidden) stays one when asked
            // again; its code goes to the caller, which tells the user.
            if (reply.code == 400 || reply.code == 401 || reply.code == 403) break;
            // The handler below clears the fields just filled, so a last attempt answered with 503
            // leaves code empty and msg as ERR Server Response Code:503.
            if (reply.code < 200 || reply.code > 299) throw ServerResponseError(reply.code);
            break;
        } catch (const InsecureCredentials& refused) {
            // Asking again changes nothing: the address is what it is.
            result.code.reset();
            result.content.clear();
            result.json = Json();
            result.msg = refused.what();
            logger.error(refused.what(), false);
            break;
        } catch (const std::exception& error) {
            result.code.reset();
            result.content.clear();
            result.json = Json();
            result.msg = error.what();
            logger.error("");
            sleep_seconds(kServerRequestRetryPause);
        }
    }
    // A refusal such as 401 keeps its code but is no success, and with retries at 0 code is empty
    // and this is false.
    result.issuccess = result.code && *result.code >= 200 && *result.code <= 299;

    // Sent once after the loop, for failures as well as successes.
    if (!args.qnetcallback.empty()) {
        Json message = Json::object();
        message[args.qnetkey] = result.tojson();
        qnet().put(args.qnetcallback, std::move(message));
    }
    return result;
}

}  // namespace kelvo
