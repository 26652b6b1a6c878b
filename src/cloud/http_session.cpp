#include "cloud/http_session.h"

#include <algorithm>
#include <chrono>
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
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// What the callbacks of one exchange share.
struct Exchange {
    std::string_view upload;
    std::size_t uploaded = 0;
    HttpResponse response;
    Clock::time_point last_activity = Clock::now();
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    exchange->response.body.append(data, size * count);
    exchange->last_activity = Clock::now();
    return size * count;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    const std::string_view line(data, size * count);
    exchange->last_activity = Clock::now();
    if (line.rfind("HTTP/", 0) == 0) {
        exchange->response.headers.clear();  // an interim (100) or earlier response ends here
        return line.size();
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        exchange->response.headers.push_back(
            {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    }
    return line.size();
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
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

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& h : headers)
        if (iequals(h.name, name)) return h.value;
    return std::nullopt;
}

struct HttpSession::Handles {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
};

HttpSession::HttpSession() : handles_(std::make_unique<Handles>()) {
    global_init();
    handles_->multi = curl_multi_init();
    handles_->easy = curl_easy_init();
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
    curl_easy_reset(easy);

    Exchange exchange;
    char errorbuffer[CURL_ERROR_SIZE] = {0};
    // Scaled like every wait, but never below a second (or the limit itself when shorter):
    // a sped-up test must not turn a busy machine's slow reply into a time-out.
    const double scaled =
        std::max({request.timeout * timescale(), std::min(request.timeout, 1.0), 0.001});
    const auto limit =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(scaled));

    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    // The path goes out as given: curl must not fold "/./" or "/../" in an object key, or
    // the request would differ from the one signed (and name another object).
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorbuffer);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max(1.0, scaled * 1000.0)));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);

    if (request.method == "GET" && !request.body) {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD" && !request.body) {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        // Every other exchange sends its body (possibly empty) with a Content-Length, and no
        // content type of curl's own making.
        exchange.upload = request.body.value_or(std::string_view{});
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
        const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        headers = curl_slist_append(headers, line.c_str());
    }
    headers = curl_slist_append(headers, "Expect:");
    headers = curl_slist_append(headers, "Transfer-Encoding:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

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
    if (Thread* self = Thread::current(); self && request.stoppable)
        wake.emplace(self->stop_token(),
                     std::function<void()>([multi] { curl_multi_wakeup(multi); }));

    CURLcode result = CURLE_OK;
    bool timedout = false;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK)
            throw HttpTransportError("HTTP client failure");
        if (running == 0) {
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left))
                if (msg->msg == CURLMSG_DONE) result = msg->data.result;
            break;
        }
        if (request.stoppable) ThreadCheckStop();
        if (abort && abort()) throw HttpTransportError("HTTP exchange aborted");
        const auto idle = Clock::now() - exchange.last_activity;
        if (idle >= limit) {
            timedout = true;
            break;
        }
        // An abort check is a question, not an event: it is asked at least every 50 ms.
        const auto wait =
            abort ? std::min<Clock::duration>(limit - idle, std::chrono::milliseconds(50))
                  : limit - idle;
        const int wait_ms = static_cast<int>(std::clamp<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(wait).count(), 1,
            std::numeric_limits<int>::max()));
        curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }

    if (timedout)
        throw HttpTransportError("timed out (" + request.method + " " + request.url + ")");
    if (result != CURLE_OK) {
        std::string text = errorbuffer[0] ? errorbuffer : curl_easy_strerror(result);
        throw HttpTransportError(text + " (" + request.method + " " + request.url + ")");
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    exchange.response.status = status;
    return std::move(exchange.response);
}

}  // namespace kelvo
