/*
 * Gives client tests real sockets to talk to and a record of what arrived. LocalHttpServer lets
 * httplib parse each request, stores a copy and passes it to the test's handler; RawReplyServer
 * reads bytes itself and sends its reply unparsed. Both listen from a background thread once
 * constructed, guard their records with a mutex and join the thread on destruction. refused_url()
 * covers the opposite case, a connection that must fail.
 */
#pragma once
// Small servers on 127.0.0.1 ephemeral ports for the client tests: an HTTP server that records
// every request and answers through a handler, and a raw socket server that answers every
// connection with fixed bytes (for broken replies no HTTP library would send).
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kelvo::testing {

struct RecordedRequest {
    std::string method;
    std::string path;  // with the query text
    std::string body;  // as the handler saw it (httplib inflates compressed bodies)
    httplib::Headers headers;

    // httplib compares header names without regard to case, so any spelling finds the value. An
    // absent header gives an empty string, as an empty one does; has_header() tells them apart.
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    bool has_header(const std::string& name) const { return headers.find(name) != headers.end(); }
};

class LocalHttpServer {
  public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    // httplib serves connections from a pool of threads, so the handler may run several times at
    // once and must guard its own state.
    explicit LocalHttpServer(Handler handler) : handler_(std::move(handler)) {
        auto record = [this](const httplib::Request& req, httplib::Response& res) {
            {
                // The lock ends before the handler runs, so a slow handler does not hold up other
                // requests and one that calls requests() does not deadlock.
                std::lock_guard lock(mutex_);
                std::string path = req.path;
                if (!req.params.empty()) {
                    // Rebuilt from the parsed parameters, which are decoded and sorted by name:
                    // "?uploadId=u-1&partNumber=2" is recorded as "?partNumber=2&uploadId=u-1".
                    std::string query;
                    for (const auto& [k, v] : req.params)
                        query += (query.empty() ? "?" : "&") + k + "=" + v;
                    path += query;
                }
                requests_.push_back({req.method, path, req.body, req.headers});
            }
            handler_(req, res);
        };
        for (const char* pattern : {".*"}) {
            server_.Get(pattern, record);
            server_.Post(pattern, record);
            server_.Put(pattern, record);
            server_.Delete(pattern, record);
        }
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("test server could not bind");
        // The port is already bound, but stop() and the clients need a running server, so the
        // constructor waits for it.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~LocalHttpServer() {
        // listen_after_bind() returns only after stop(), so joining first would hang. The join
        // also has to come before the members that the handler uses are destroyed.
        server_.stop();
        thread_.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<RecordedRequest> requests() const {
        // Returns a copy, so the caller can walk it while further requests arrive.
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    Handler handler_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<RecordedRequest> requests_;
};

// Answers every connection with `reply` after reading the request head, then closes it.
class RawReplyServer {
  public:
    explicit RawReplyServer(std::string reply) : reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system choose a free port; getsockname() below reads back which one it
        // was.
        addr.sin_port = 0;
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("raw test server could not listen");
        port_ = ntohs(addr.sin_port);
        // The socket is listening by now, so a client that connects before accept() runs waits in
        // the backlog.
        thread_ = std::thread([this] { serve(); });
    }
    ~RawReplyServer() {
        // serve() checks the flag after each exchange. If it is blocked in accept() instead, the
        // shutdown wakes it and the negative result ends the thread.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int connections() const { return connections_; }
    // Every request as received: head and body bytes.
    std::vector<std::string> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }

  private:
    // Handles one connection at a time, so a client that holds its request back also delays those
    // behind it.
    void serve() {
        while (!stop_) {
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            ++connections_;
            std::string received;
            char buf[4096];
            auto body_complete = [&] {
                const auto end = received.find("\r\n\r\n");
                if (end == std::string::npos) return false;
                // Without a Content-Length the head alone completes the request. With
                // "Content-Length: 2" it is complete 2 bytes after the blank line; 15 is the
                // length of "content-length:", and stoul skips the space after it.
                std::size_t length = 0;
                std::string lower = received.substr(0, end);
                for (auto& c : lower)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                const auto at = lower.find("content-length:");
                if (at != std::string::npos) length = std::stoul(lower.substr(at + 15));
                return received.size() >= end + 4 + length;
            };
            while (!body_complete()) {
                const ssize_t n = ::recv(client, buf, sizeof buf, 0);
                // A peer that closes early ends the reading; what came so far is still recorded
                // and answered.
                if (n <= 0) break;
                received.append(buf, static_cast<std::size_t>(n));
            }
            {
                // Recorded before the reply is sent, so a client that has its answer finds its
                // request in received().
                std::lock_guard lock(mutex_);
                received_.push_back(received);
            }
            ::send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            ::shutdown(client, SHUT_RDWR);
            ::close(client);
        }
    }

    std::string reply_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> received_;
};

// An address on which nothing listens (the port was just free).
inline std::string refused_url() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);
    ::close(fd);
    return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace kelvo::testing
