/*
 * Puts a rewriting step between the socket and the HTTP library, so handlers can see a request as
 * the client sent it. For each request on a connection, load_head reads the head, rewrites it and
 * queues it ahead of the body bytes, and the library then parses from that stream. What the
 * rewriting changes travels in X-Kelvo headers, which the accessor functions at the end translate
 * back. After each request the stream's byte count is compared with the announced length to report
 * bodies that stopped short.
 */
#include "http_front.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string_view>

namespace kelvo::sim {
namespace {

constexpr const char* kMethodHeader = "X-Kelvo-Method";
constexpr const char* kTargetHeader = "X-Kelvo-Target";
constexpr const char* kEncodingHeader = "X-Kelvo-Content-Encoding";
// Checked only while the end of the head has not been found, and before the next read, so a head
// can exceed it by up to one 4096-byte read.
constexpr size_t kMaxHead = 64 * 1024;

// The socket of the request being handled on this thread (for drop_connection).
thread_local int current_socket = -1;

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string trim(std::string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    return std::string(text.substr(begin, end - begin));
}

// True also for an error or hang-up on the socket; the recv or send that follows then reports it.
// A signal starts the wait again with the full timeout.
bool wait_fd(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    int r;
    do {
        r = ::poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

// A socket stream that hands the library a rewritten head and then the raw bytes behind it.
class FrontStream final : public httplib::Stream {
  public:
    // The stream borrows the descriptor. Closing it is left to process_and_close_socket.
    FrontStream(int fd, int read_ms, int write_ms)
        : fd_(fd), read_ms_(read_ms), write_ms_(write_ms) {}

    bool is_readable() const override {
        return pos_ < pending_.size() || wait_fd(fd_, POLLIN, read_ms_);
    }
    bool is_writable() const override { return wait_fd(fd_, POLLOUT, write_ms_); }

    // Queued bytes go first, and such a call may return fewer than asked for without touching the
    // socket. Both sources add to consumed_, from which body_read is worked out.
    ssize_t read(char* ptr, size_t size) override {
        if (pos_ < pending_.size()) {
            size_t n = std::min(size, pending_.size() - pos_);
            std::memcpy(ptr, pending_.data() + pos_, n);
            pos_ += n;
            consumed_ += n;
            return static_cast<ssize_t>(n);
        }
        if (!wait_fd(fd_, POLLIN, read_ms_)) {
            last_failure_ = "timeout";
            return -1;
        }
        ssize_t n;
        do {
            n = ::recv(fd_, ptr, size, 0);
        } while (n < 0 && errno == EINTR);
        if (n > 0) consumed_ += static_cast<size_t>(n);
        // An orderly close (0) and a socket error (negative) are both noted as "closed"; only a
        // wait that gives nothing is a "timeout".
        if (n <= 0) last_failure_ = "closed";
        return n;
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        ssize_t n;
        do {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
            // SIGPIPE that would end the process. The call may send fewer bytes than given.
            n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        return n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        address(false, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        address(true, ip, port);
    }
    socket_t socket() const override { return fd_; }

    bool has_pending() const { return pos_ < pending_.size(); }

    // Reads the next request head and queues its rewritten form before the bytes behind it.
    bool load_head() {
        // Bytes left from the previous request are the start of the next one when a client sends
        // requests back to back. Emptying the queue then makes read go to the socket.
        std::string raw = pending_.substr(pos_);
        pending_.clear();
        pos_ = 0;
        size_t end;
        for (;;) {
            end = raw.find("\r\n\r\n");
            if (end != std::string::npos) {
                end += 4;
                break;
            }
            if (raw.size() > kMaxHead) return false;
            char buf[4096];
            ssize_t n = read(buf, sizeof buf);
            if (n <= 0) return false;
            raw.append(buf, static_cast<size_t>(n));
        }
        std::string rewritten;
        // A head that cannot be rewritten goes to the library as it came, which then deals with
        // it.
        if (!rewrite_request_head(raw.substr(0, end), rewritten)) rewritten = raw.substr(0, end);
        head_ = raw.substr(0, end);
        pending_ = rewritten + raw.substr(end);
        // The size of the rewritten head is what counts, since that is what the library reads:
        // with 200 bytes of head and 350 consumed, 150 belong to the body. The counter restarts
        // because reading the head has already raised it.
        head_size_ = rewritten.size();
        consumed_ = 0;
        last_failure_.clear();
        return true;
    }

    // The request head as the client sent it (of the request loaded last).
    const std::string& head() const { return head_; }
    // Bytes of the body the library has read so far.
    size_t body_read() const { return consumed_ > head_size_ ? consumed_ - head_size_ : 0; }
    const std::string& last_failure() const { return last_failure_; }

  private:
    void address(bool local, std::string& ip, int& port) const {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        int r = local ? ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len)
                      : ::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        // On failure ip and port keep the caller's values.
        if (r != 0) return;
        char host[NI_MAXHOST];
        char serv[NI_MAXSERV];
        // The numeric flags avoid a name lookup, which could block the worker.
        if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, serv,
                          sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
            ip = host;
            port = std::atoi(serv);
        }
    }

    int fd_;
    int read_ms_;
    int write_ms_;
    std::string pending_;
    size_t pos_ = 0;
    std::string head_;
    size_t head_size_ = 0;
    size_t consumed_ = 0;
    std::string last_failure_;
};

// The request line's method and target, and the values of the named header (lower case).
bool head_facts(const std::string& head, std::string& method, std::string& target,
                const std::string& header, std::string& value) {
    // Works on the head as the client sent it, and false means the request line lacks two separate
    // spaces. The header name must be passed in lower case. An absent header gives an empty value,
    // and of repeated ones the last wins.
    size_t eol = head.find("\r\n");
    std::string line = head.substr(0, eol);
    size_t sp1 = line.find(' ');
    size_t sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return false;
    method = line.substr(0, sp1);
    target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    value.clear();
    size_t pos = eol == std::string::npos ? head.size() : eol + 2;
    while (pos < head.size()) {
        size_t next = head.find("\r\n", pos);
        if (next == std::string::npos) next = head.size();
        std::string h = head.substr(pos, next - pos);
        size_t colon = h.find(':');
        if (colon != std::string::npos && lower(trim(h.substr(0, colon))) == header)
            value = trim(h.substr(colon + 1));
        pos = next + 2;
    }
    return true;
}

// The report of a request whose body stopped short, if the one just processed did.
std::optional<IncompleteBody> incomplete_body_of(const FrontStream& strm) {
    IncompleteBody report;
    std::string length;
    if (!head_facts(strm.head(), report.method, report.target, "content-length", length))
        return std::nullopt;
    // Fifteen digits always fit the 64-bit result, so stoull cannot throw for overflow. A request
    // without a length, such as a chunked one, gets no report.
    if (length.empty() || length.size() > 15 ||
        !std::all_of(length.begin(), length.end(), ::isdigit))
        return std::nullopt;
    report.expected = std::stoull(length);
    report.received = strm.body_read();
    // With 1000 bytes announced and 600 read, the report says so; a body read in full yields none.
    if (report.received >= report.expected) return std::nullopt;
    std::string ignored;
    head_facts(strm.head(), ignored, ignored, "content-encoding", report.content_encoding);
    // If no read failed, the library itself stopped before the end, and that is reported as
    // "closed" too.
    report.reason = strm.last_failure().empty() ? "closed" : strm.last_failure();
    return report;
}

}  // namespace

// Returns false, leaving rewritten untouched, for a head it does not understand. Otherwise the
// request line, the kept headers and the added ones are written out with CRLF, even where the
// client ended its lines with a bare LF.
bool rewrite_request_head(const std::string& head, std::string& rewritten) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < head.size()) {
        size_t nl = head.find('\n', start);
        if (nl == std::string::npos) nl = head.size();
        std::string line = head.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        start = nl + 1;
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    if (lines.empty()) return false;

    const std::string& request_line = lines[0];
    size_t sp1 = request_line.find(' ');
    size_t sp2 = request_line.rfind(' ');
    // Splitting at the first and the last space puts any spaces between them into the target,
    // where the character check below turns them down.
    if (sp1 == std::string::npos || sp2 == sp1) return false;
    std::string method = request_line.substr(0, sp1);
    std::string target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string version = request_line.substr(sp2 + 1);
    if (target.empty() || version.rfind("HTTP/1.", 0) != 0) return false;
    for (char c : target) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
    }

    bool has_body = false;
    std::vector<std::string> headers;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) return false;
        std::string name = lower(trim(line.substr(0, colon)));
        std::string value = trim(line.substr(colon + 1));
        // These names are reserved for the values added here, so a client's own are dropped and
        // handlers do not mistake them for the front's.
        if (name.rfind("x-kelvo-", 0) == 0) continue;
        if (name == "content-length") {
            if (value.empty() || !std::all_of(value.begin(), value.end(), ::isdigit)) return false;
            // A length of "0" or "000" means no body, so such a GET stays a GET.
            if (value.find_first_not_of('0') != std::string::npos) has_body = true;
        }
        if (name == "transfer-encoding") has_body = true;
        if (name == "content-encoding") {
            // Under another name the library does not see the encoding and leaves the body as it
            // was sent.
            headers.push_back(std::string(kEncodingHeader) + ": " + value);
            continue;
        }
        headers.push_back(line);
    }
    // A GET with a body is passed on as a POST so that the library reads the body. "GET /x" with a
    // length of 5 becomes "POST /x" plus a header that keeps GET for original_method.
    if (method == "GET" && has_body) {
        headers.push_back(std::string(kMethodHeader) + ": GET");
        method = "POST";
    }
    // Keeps the target as sent, with its escapes and query, since the library's own path is
    // already decoded.
    headers.push_back(std::string(kTargetHeader) + ": " + target);

    rewritten = method + " " + target + " " + version + "\r\n";
    for (const auto& h : headers) rewritten += h + "\r\n";
    rewritten += "\r\n";
    return true;
}

HttpFront::HttpFront() {
    set_keep_alive_max_count(1000);
    set_keep_alive_timeout(5);
    // An idle keep-alive connection holds a worker; many sensors uploading in parts at once
    // open many connections, so there are plenty of workers.
    new_task_queue = [] { return new httplib::ThreadPool(64); };
}

// Serves one connection from first request to close on a worker thread, and owns the socket
// throughout. Seconds and microseconds are joined to milliseconds: 5 s and 500000 µs give 5500.
bool HttpFront::process_and_close_socket(socket_t sock) {
    int read_ms = static_cast<int>(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000);
    int write_ms = static_cast<int>(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000);
    FrontStream strm(sock, read_ms, write_ms);
    bool ok = true;
    for (size_t count = keep_alive_max_count_; count > 0; --count) {
        // Wait for the next request in short slices, so that stopping the server is quick.
        bool readable = strm.has_pending();
        // With a keep-alive of 5 seconds this is at most 100 waits of 50 ms, each preceded by a
        // look at the listening socket. Bytes already queued skip the wait, since poll would not
        // know of them.
        for (int waited = 0; !readable && waited < keep_alive_timeout_sec_ * 1000; waited += 50) {
            if (svr_sock_ == INVALID_SOCKET) break;
            readable = wait_fd(sock, POLLIN, 50);
        }
        if (!readable || svr_sock_ == INVALID_SOCKET) break;
        if (!strm.load_head()) break;
        bool connection_closed = false;
        current_socket = sock;
        // The second argument tells the library that this is the last request allowed on the
        // connection.
        ok = process_request(strm, count == 1, connection_closed, [](httplib::Request&) {});
        current_socket = -1;
        if (incomplete_body_) {
            // This must come before the next load_head, which replaces the head and the byte count
            // that the report is built from.
            if (auto report = incomplete_body_of(strm)) incomplete_body_(*report);
        }
        if (!ok || connection_closed) break;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
}

// To be called from a handler, on the thread that serves the request; elsewhere it does nothing.
// It shuts the socket down but leaves closing to the connection loop, because a closed number
// could be reused by another connection while the loop still holds it.
void HttpFront::drop_connection() {
    if (current_socket >= 0) ::shutdown(current_socket, SHUT_RDWR);
}

// Gives GET for a request that was turned into a POST, so handlers should ask this and not
// req.method.
std::string original_method(const httplib::Request& req) {
    if (req.has_header(kMethodHeader)) return req.get_header_value(kMethodHeader);
    return req.method;
}

std::string raw_target(const httplib::Request& req) {
    // Without the header the head was not rewritten, and the fallback is the library's decoded
    // path without the query.
    if (req.has_header(kTargetHeader)) return req.get_header_value(kTargetHeader);
    return req.path;
}

std::string raw_query(const httplib::Request& req) {
    std::string target = raw_target(req);
    size_t q = target.find('?');
    // Splits at the first question mark: "/a?b=1?c" gives "b=1?c". A target ending in "?" and one
    // without it both give an empty text.
    return q == std::string::npos ? std::string() : target.substr(q + 1);
}

// Maps a client's header name to the one it is stored under after the rewrite.
static std::string stored_name(const std::string& name) {
    return lower(name) == "content-encoding" ? std::string(kEncodingHeader) : name;
}

// The front's own headers are reported as absent, so they do not pass for something the client
// sent.
bool has_client_header(const httplib::Request& req, const std::string& name) {
    if (lower(name).rfind("x-kelvo-", 0) == 0) return false;
    return req.has_header(stored_name(name).c_str());
}

std::string client_header(const httplib::Request& req, const std::string& name) {
    // An absent header and one with an empty value look alike here; has_client_header tells them
    // apart.
    if (!has_client_header(req, name)) return {};
    return req.get_header_value(stored_name(name).c_str());
}

std::vector<std::string> client_header_names(const httplib::Request& req) {
    std::vector<std::string> names;
    for (const auto& [name, value] : req.headers) {
        std::string l = lower(name);
        if (l == lower(kEncodingHeader))
            l = "content-encoding";
        else if (l.rfind("x-kelvo-", 0) == 0)
            continue;
        // The library's header map keeps equal names next to each other regardless of case, so
        // comparing with the last entry is enough to list a repeated header once.
        if (names.empty() || names.back() != l) names.push_back(l);
    }
    return names;
}

}  // namespace kelvo::sim
