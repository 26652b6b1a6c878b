/*
 * Runs one HTTP request to its end on a curl multi handle, driven by a loop in the calling thread,
 * so that stop requests, abort checks and two time limits can be looked at between waits. The curl
 * callbacks work on one Exchange on the stack of perform: they feed the reply reader, hand out the
 * upload and note when bytes last moved, which the loop reads to detect a silent peer. Options are
 * rebuilt for each request, while the multi handle stays, and with it the open connections.
 */
#include "cloud/http_session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>

#include <curl/curl.h>

#include "core/thread.h"
#include "core/wait.h"

namespace kelvo {
namespace {

using Clock = std::chrono::steady_clock;

void global_init() {
    // Sessions may be created on several threads at once; the flag makes the later ones wait until
    // curl's global set-up is done.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the callbacks of one exchange share.
struct Exchange {
    explicit Exchange(const HttpRequest& request) : reply(HttpReplyLimits{request.max_body}) {}

    std::string_view upload;
    std::size_t uploaded = 0;
    HttpReplyReader reply;
    // Starts at construction, so time spent resolving and connecting counts as idle until a
    // callback sets it again.
    Clock::time_point last_activity = Clock::now();
};

// Returning less than was given makes curl end the exchange (a reply beyond its limits).
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    exchange->last_activity = Clock::now();
    return exchange->reply.body(std::string_view(data, size * count)) ? size * count : 0;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    exchange->last_activity = Clock::now();
    return exchange->reply.header_line(std::string_view(data, size * count)) ? size * count : 0;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    // Hands out the next slice: 40000 bytes through a 16384-byte buffer go as 16384, 16384 and
    // 7232. A return of 0 means end of body to curl.
    const std::size_t n = std::min(size * count, exchange->upload.size() - exchange->uploaded);
    std::memcpy(buffer, exchange->upload.data() + exchange->uploaded, n);
    exchange->uploaded += n;
    exchange->last_activity = Clock::now();
    return n;
}

// Rewinding is needed when curl resends the body on a fresh connection.
int on_seek(void* user, curl_off_t offset, int origin) {
    auto* exchange = static_cast<Exchange*>(user);
    if (origin != SEEK_SET || offset < 0 ||
        static_cast<std::size_t>(offset) > exchange->upload.size())
        return CURL_SEEKFUNC_FAIL;
    exchange->uploaded = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

}  // namespace

double default_deadline(const HttpRequest& request) {
    // An 8 MiB body with a 60 s timeout gets 60 + 600 + 512 = 1172 s; no body and a timeout of 10
    // s give 160 s.
    const double sent = request.body ? static_cast<double>(request.body->size()) : 0.0;
    return 60.0 + 10.0 * request.timeout + sent / 16384.0;
}

struct HttpSession::Handles {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
};

HttpSession::HttpSession() : handles_(std::make_unique<Handles>()) {
    global_init();
    handles_->multi = curl_multi_init();
    handles_->easy = curl_easy_init();
    // The destructor does not run for a constructor that throws, so whichever handle was made is
    // released by hand.
    if (!handles_->multi || !handles_->easy) {
        if (handles_->easy) curl_easy_cleanup(handles_->easy);
        if (handles_->multi) curl_multi_cleanup(handles_->multi);
        throw HttpTransportError("HTTP client could not be created");
    }
}

HttpSession::~HttpSession() {
    curl_easy_cleanup(handles_->easy);
    curl_multi_cleanup(handles_->multi);
}

HttpResponse HttpSession::perform(const HttpRequest& request, const AbortCheck& abort) {
    CURL* easy = handles_->easy;
    CURLM* multi = handles_->multi;
    // Drops the last request's method and its pointers to an Exchange and error buffer that no
    // longer exist; live connections are kept.
    curl_easy_reset(easy);

    Exchange exchange(request);
    char errorbuffer[CURL_ERROR_SIZE] = {0};
    // Scaled like every wait, but never below a second (or the limit itself when shorter):
    // a sped-up test must not turn a busy machine's slow reply into a time-out.
    const double scaled =
        std::max({request.timeout * timescale(), std::min(request.timeout, 1.0), 0.001});
    // With a 10 s timeout and a time scale of 0.01 the limit is max(0.1, 1, 0.001) = 1 s; a
    // timeout of 0.3 s stays 0.3 s. The 0.001 keeps a zero timeout from giving a zero limit.
    const auto limit =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(scaled));
    const double deadline = request.deadline > 0 ? request.deadline : default_deadline(request);
    const auto ends = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(deadline));

    // Redirect following is left at curl's default, off, so a 301 comes back as a reply: S3Client
    // has to sign again for the new host.
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    // The path goes out as given: curl must not fold "/./" or "/../" in an object key, or
    // the request would differ from the one signed (and name another object).
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorbuffer);
    // Zero would select curl's own default connect limit, hence the floor of 1 ms.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max(1.0, scaled * 1000.0)));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);

    if (request.method == "GET" && !request.body) {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD" && !request.body) {
        // NOBODY also keeps curl from waiting for the bytes that a HEAD reply's Content-Length
        // announces.
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        // Every other exchange sends its body (possibly empty) with a Content-Length, and no
        // content type of curl's own making.
        exchange.upload = request.body.value_or(std::string_view{});
        // UPLOAD alone would send a PUT; CUSTOMREQUEST changes just the verb, so POST and DELETE
        // take the same path through on_read.
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_read);
        curl_easy_setopt(easy, CURLOPT_READDATA, &exchange);
        curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, on_seek);
        curl_easy_setopt(easy, CURLOPT_SEEKDATA, &exchange);
        curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE,
                         static_cast<curl_off_t>(exchange.upload.size()));
    }

    // Only the given headers go out: curl's own Expect (a header it would never finish) is
    // switched off, and so is its Transfer-Encoding.
    curl_slist* headers = nullptr;
    for (const auto& h : request.headers) {
        // A closing ";" is curl's notation for a header with an empty value; "Name:" with nothing
        // after it would remove the header instead.
        const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        headers = curl_slist_append(headers, line.c_str());
    }
    headers = curl_slist_append(headers, "Expect:");
    headers = curl_slist_append(headers, "Transfer-Encoding:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

    // Runs on return and on each throw below. Declared after exchange and errorbuffer, it detaches
    // the handle while they still exist, and frees the header list once curl has let go of it.
    struct Cleanup {
        CURLM* multi;
        CURL* easy;
        curl_slist* headers;
        ~Cleanup() {
            curl_multi_remove_handle(multi, easy);
            curl_slist_free_all(headers);
        }
    } cleanup{multi, easy, headers};
    curl_multi_add_handle(multi, easy);

    // A stop request of the worker thread wakes the poll below at once.
    std::optional<std::stop_callback<std::function<void()>>> wake;
    // curl_multi_wakeup may be called from another thread. It just ends the poll; ThreadCheckStop
    // in the loop acts on the stop. wake is destroyed before cleanup, so no callback is left when
    // the handle is detached.
    if (Thread* self = Thread::current(); self && request.stoppable)
        wake.emplace(self->stop_token(),
                     std::function<void()>([multi] { curl_multi_wakeup(multi); }));

    CURLcode result = CURLE_OK;
    bool timedout = false;
    bool overdue = false;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK)
            throw HttpTransportError("HTTP client failure");
        // Completion is looked at before stop, abort and time limits, so an exchange that has just
        // finished is not thrown away.
        if (running == 0) {
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left))
                if (msg->msg == CURLMSG_DONE) result = msg->data.result;
            break;
        }
        if (request.stoppable) ThreadCheckStop();
        if (abort && abort()) throw HttpTransportError("HTTP exchange aborted");
        const auto now = Clock::now();
        const auto idle = now - exchange.last_activity;
        if (idle >= limit) {
            timedout = true;
            break;
        }
        if (now >= ends) {
            overdue = true;
            break;
        }
        // An abort check is a question, not an event: it is asked at least every 50 ms.
        auto wait = std::min<Clock::duration>(limit - idle, ends - now);
        if (abort) wait = std::min<Clock::duration>(wait, std::chrono::milliseconds(50));
        // Milliseconds are cut, not rounded: 0.4 ms would become 0 and make the loop spin, hence
        // at least 1.
        const int wait_ms = static_cast<int>(std::clamp<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(wait).count(), 1,
            std::numeric_limits<int>::max()));
        curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }

    const std::string exchange_name = " (" + request.method + " " + request.url + ")";
    if (timedout) throw HttpTransportError("timed out" + exchange_name);
    if (overdue) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g", deadline);
        throw HttpTransportError(std::string("not finished within its deadline of ") + seconds +
                                 " s" + exchange_name);
    }
    // Asked before result: a refusal makes curl fail with a general write error, while the reader
    // knows the reason.
    if (const auto& refusal = exchange.reply.refusal())
        throw HttpTransportError(*refusal + exchange_name);
    if (result != CURLE_OK) {
        std::string text = errorbuffer[0] ? errorbuffer : curl_easy_strerror(result);
        throw HttpTransportError(text + exchange_name);
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // Statuses such as 404 are replies here, not failures; judging them is left to the caller.
    exchange.reply.response().status = status;
    return std::move(exchange.reply.response());
}

}  // namespace kelvo
