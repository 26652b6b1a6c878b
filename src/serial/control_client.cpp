/*
 * Sends one HTTP request at a time to a server given by its base address and turns the answer into
 * a JSON value or an Ftd2xxError. The GET and POST calls both end in one request routine, which
 * takes the mutex, creates the curl handle on first use, sets every option anew and runs the
 * transfer to its end. A failed transfer, a status outside 200 to 299 and a body that does not
 * parse are told apart in that order. Callers on several threads wait for each other for the whole
 * transfer.
 */
#include "serial/control_client.h"

#include <cctype>
#include <mutex>

#include <curl/curl.h>

#include "serial/ftd2xx.h"

namespace kelvo {
namespace {

// libcurl may deliver a body in several pieces, so each is appended. Returning anything but the
// size received would make it abort the transfer.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

}  // namespace

// One handle for the client's requests, which are serialised.
struct ControlClient::Handle {
    std::mutex mutex;
    CURL* curl = nullptr;
};

ControlClient::ControlClient(std::string base)
    : base_(std::move(base)), handle_(std::make_unique<Handle>()) {
    // The global setup belongs to the process, not to a client, so the flag is shared by all
    // instances.
    static std::once_flag global;
    std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

ControlClient::~ControlClient() {
    if (handle_->curl) curl_easy_cleanup(handle_->curl);
}

std::string ControlClient::escape(const std::string& segment) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // The byte must be unsigned: a negative char would be invalid for isalnum and would give a
    // negative index into hex. For example "A/1" becomes "A%2F1", as '/' is 0x2F.
    for (const unsigned char c : segment) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

Json ControlClient::get(const std::string& path) {
    return request("GET", path, nullptr);
}

Json ControlClient::post(const std::string& path, const Json& body) {
    // Kept in a local because curl is given a pointer to this text, which must stay valid until
    // request returns.
    const std::string text = body.dump();
    return request("POST", path, &text);
}

Json ControlClient::request(const std::string& method, const std::string& path,
                            const std::string* body) {
    std::lock_guard lock(handle_->mutex);
    if (!handle_->curl) handle_->curl = curl_easy_init();
    CURL* curl = handle_->curl;
    if (!curl) throw Ftd2xxError("simulator control: no HTTP handle");
    // Clears the options of the previous request; without it a GET after a POST would still be a
    // POST with a dangling body pointer.
    curl_easy_reset(curl);
    const std::string url = base_ + path;
    std::string reply;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Keeps curl from using signals for its timeouts, which matters in a process with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 2000L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");  // the simulator is local: never via a proxy
    // A fresh connection per request: on a kept-alive one, a server that writes header and
    // body separately (Nagle) waits for our delayed acknowledgement, 40 ms a request; a new
    // connection acknowledges at once.
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    if (body) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    }
    const CURLcode code = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    if (code != CURLE_OK) {
        throw Ftd2xxError("simulator control " + method + " " + url + ": " +
                          curl_easy_strerror(code));
    }
    // Curl reports success for any complete HTTP answer, a 404 included, so the status needs its
    // own check.
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // With exceptions off, bad JSON gives a discarded value. The status is judged first, so an
    // HTML error page is reported as its HTTP status and not as bad JSON.
    Json document = reply.empty() ? Json() : Json::parse(reply, nullptr, false);
    if (status < 200 || status > 299) {
        std::string error = "HTTP " + std::to_string(status);
        if (document.is_object() && document.contains("error")) {
            error += ": " + (document["error"].is_string() ? document["error"].get<std::string>()
                                                           : document["error"].dump());
        }
        throw Ftd2xxError("simulator control " + method + " " + path + ": " + error);
    }
    if (document.is_discarded()) {
        throw Ftd2xxError("simulator control " + method + " " + path + ": reply is not JSON");
    }
    return document;
}

}  // namespace kelvo
