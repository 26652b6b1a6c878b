#pragma once
// The in-process message bus: named FIFO queues with an optional callback that runs on the
// putting thread once the message is queued and the queue's lock is free.
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.h"

namespace kelvo {

using QueueCallback = std::function<void()>;

struct QueueItem {
    std::deque<Json> queue;
    std::mutex lock;
    std::shared_ptr<const QueueCallback> callback;  // null: none
};

class QueueNetwork;

// Lazy drain of one queue: each step takes one message; it ends when the queue is empty.
class QueueDrain {
  public:
    class iterator {
      public:
        using value_type = Json;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        explicit iterator(QueueDrain* drain) : drain_(drain) { advance(); }
        Json& operator*() { return *current_; }
        Json* operator->() { return &*current_; }
        iterator& operator++() {
            advance();
            return *this;
        }
        void operator++(int) { advance(); }
        bool operator==(const iterator& other) const { return !current_ && !other.current_; }

      private:
        void advance();
        QueueDrain* drain_ = nullptr;
        std::optional<Json> current_;
    };

    explicit QueueDrain(std::shared_ptr<QueueItem> item) : item_(std::move(item)) {}
    iterator begin() { return iterator(this); }
    iterator end() { return iterator(); }
    std::optional<Json> next();

  private:
    std::shared_ptr<QueueItem> item_;
};

class QueueNetwork {
  public:
    QueueNetwork() = default;
    QueueNetwork(const QueueNetwork&) = delete;
    QueueNetwork& operator=(const QueueNetwork&) = delete;

    void newQueue(const std::string& qname, QueueCallback callback = {});
    void setCallBack(const std::string& qname, QueueCallback callback);
    std::vector<std::string> getQueueNames() const;
    bool hasQueue(const std::string& qname) const;

    void put(const std::string& sendtoq, Json msg);
    std::optional<Json> get(const std::string& qname);
    QueueDrain gets(const std::string& qname);
    std::optional<Json> peek(const std::string& qname);
    void clearqueue(const std::string& qname);
    void clearallqueues();

    // The pause each put holds under the queue's lock (1 ms: throttles bursts of updates).
    void set_put_pause(std::chrono::microseconds pause) { put_pause_ = pause; }

  private:
    std::shared_ptr<QueueItem> find(const std::string& qname) const;

    mutable std::shared_mutex maplock_;
    std::map<std::string, std::shared_ptr<QueueItem>> queues_;
    std::chrono::microseconds put_pause_{1000};
};

struct ReceiverNotFound : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The process-wide bus.
QueueNetwork& qnet();
// Replaces the process-wide bus by a new, empty one (tests).
void reset_qnet();

// A call message {"fn": name, "args": [...], "kwargs": {...}} taken apart.
struct CallMessage {
    std::string fn;
    Json args = Json::array();
    Json kwargs = Json::object();

    // nullopt when msg is not a call message.
    static std::optional<CallMessage> parse(const Json& msg);
    Json tojson() const;
};

Json make_call(const std::string& fn, Json args = Json::array(), Json kwargs = Json::object());

// Dispatches call messages to named operations of a receiver. Unknown names are reported
// to the caller (returns false) so that it can log them.
class CallDispatcher {
  public:
    using Operation = std::function<void(const Json& args, const Json& kwargs)>;
    void add(const std::string& fn, Operation op) { operations_[fn] = std::move(op); }
    bool has(const std::string& fn) const { return operations_.count(fn) != 0; }
    bool dispatch(const CallMessage& call) const;

  private:
    std::map<std::string, Operation> operations_;
};

}  // namespace kelvo
