/*
 * Passes JSON messages between threads through named queues. One shared lock guards the map of
 * names and each queue has a lock of its own; a lookup releases the first before the second is
 * taken, so work on one queue does not hold up the others. A sender stores its message and then
 * runs the queue's callback on its own thread, while receivers take messages from the front.
 * Messages that name an operation can be parsed into calls and dispatched to registered functions.
 */
#include "core/queue_network.h"

#include <thread>

namespace kelvo {

// An empty current_ is what remains when the queue has run dry or there is no drain.
void QueueDrain::iterator::advance() {
    current_.reset();
    if (drain_) current_ = drain_->next();
}

// The lock is held for one message at a time, so the consumer works without it, and messages put
// during a drain are still delivered by it.
std::optional<Json> QueueDrain::next() {
    if (!item_) return std::nullopt;
    std::lock_guard lock(item_->lock);
    if (item_->queue.empty()) return std::nullopt;
    Json msg = std::move(item_->queue.front());
    item_->queue.pop_front();
    return msg;
}

// The shared pointer keeps the queue alive for the caller even if newQueue replaces it in the map.
std::shared_ptr<QueueItem> QueueNetwork::find(const std::string& qname) const {
    std::shared_lock lock(maplock_);
    auto it = queues_.find(qname);
    return it == queues_.end() ? nullptr : it->second;
}

// An existing name gets a fresh queue: its waiting messages and callback are no longer reachable
// by name.
void QueueNetwork::newQueue(const std::string& qname, QueueCallback callback) {
    auto item = std::make_shared<QueueItem>();
    if (callback) item->callback = std::make_shared<const QueueCallback>(std::move(callback));
    std::unique_lock lock(maplock_);
    queues_[qname] = std::move(item);
}

void QueueNetwork::setCallBack(const std::string& qname, QueueCallback callback) {
    auto item = find(qname);
    if (!item) {
        std::string names = "[";
        // Only the opening bracket is there before the first name, so size 1 means no comma: "a"
        // and "b" give "['a', 'b']".
        for (const auto& name : getQueueNames())
            names += (names.size() > 1 ? ", '" : "'") + name + "'";
        throw ReceiverNotFound("Receiver '" + qname + "' not found in " + names + "]");
    }
    std::lock_guard lock(item->lock);
    item->callback =
        callback ? std::make_shared<const QueueCallback>(std::move(callback)) : nullptr;
}

std::vector<std::string> QueueNetwork::getQueueNames() const {
    std::shared_lock lock(maplock_);
    std::vector<std::string> names;
    names.reserve(queues_.size());
    for (const auto& entry : queues_) names.push_back(entry.first);
    return names;
}

bool QueueNetwork::hasQueue(const std::string& qname) const {
    return find(qname) != nullptr;
}

void QueueNetwork::put(const std::string& sendtoq, Json msg) {
    auto item = find(sendtoq);
    // A message for an unknown queue is dropped silently, whereas setCallBack and clearqueue
    // throw.
    if (!item) return;
    std::shared_ptr<const QueueCallback> callback;
    {
        std::lock_guard lock(item->lock);
        item->queue.push_back(std::move(msg));
        if (put_pause_.count() > 0) std::this_thread::sleep_for(put_pause_);
        // Taken under the lock but called after it, so the callback may read this same queue
        // without deadlock. The shared pointer keeps it alive if setCallBack replaces it
        // meanwhile.
        callback = item->callback;
    }
    if (callback && *callback) (*callback)();
}

// An unknown queue and an empty one both give an empty result.
std::optional<Json> QueueNetwork::get(const std::string& qname) {
    return QueueDrain(find(qname)).next();
}

QueueDrain QueueNetwork::gets(const std::string& qname) {
    return QueueDrain(find(qname));
}

std::optional<Json> QueueNetwork::peek(const std::string& qname) {
    auto item = find(qname);
    if (!item) return std::nullopt;
    std::lock_guard lock(item->lock);
    if (item->queue.empty()) return std::nullopt;
    // Returns a copy; the message stays at the front for the next get.
    return item->queue.front();
}

void QueueNetwork::clearqueue(const std::string& qname) {
    auto item = find(qname);
    if (!item) throw ReceiverNotFound("Receiver '" + qname + "' not found");
    std::lock_guard lock(item->lock);
    item->queue.clear();
}

void QueueNetwork::clearallqueues() {
    // Works from a snapshot of the names and clears queue by queue, so messages put meanwhile may
    // remain.
    for (const auto& name : getQueueNames()) clearqueue(name);
}

namespace {
std::mutex bus_lock;
std::shared_ptr<QueueNetwork>& bus() {
    static std::shared_ptr<QueueNetwork> instance = std::make_shared<QueueNetwork>();
    return instance;
}
}  // namespace

// The reference outlives the lock; it stays valid because reset_qnet retires the old bus instead
// of destroying it.
QueueNetwork& qnet() {
    std::lock_guard lock(bus_lock);
    return *bus();
}

void reset_qnet() {
    std::lock_guard lock(bus_lock);
    // The old bus is kept alive: threads of a finished test may still hold a reference.
    static std::vector<std::shared_ptr<QueueNetwork>> retired;
    retired.push_back(bus());
    bus() = std::make_shared<QueueNetwork>();
}

// Only a string "fn" is required. An "args" that is no array or a "kwargs" that is no object is
// ignored, leaving the member's initial value.
std::optional<CallMessage> CallMessage::parse(const Json& msg) {
    if (!msg.is_object()) return std::nullopt;
    auto fn = msg.find("fn");
    if (fn == msg.end() || !fn->is_string()) return std::nullopt;
    CallMessage call;
    call.fn = fn->get<std::string>();
    if (auto args = msg.find("args"); args != msg.end() && args->is_array()) call.args = *args;
    if (auto kwargs = msg.find("kwargs"); kwargs != msg.end() && kwargs->is_object())
        call.kwargs = *kwargs;
    return call;
}

Json CallMessage::tojson() const {
    return make_call(fn, args, kwargs);
}

Json make_call(const std::string& fn, Json args, Json kwargs) {
    Json msg = {{"fn", fn}};
    // Empty arguments are left out of the message; parse accepts it without them.
    if (!args.empty()) msg["args"] = std::move(args);
    if (!kwargs.empty()) msg["kwargs"] = std::move(kwargs);
    return msg;
}

// False means that no operation has this name; an exception from the operation itself passes to
// the caller.
bool CallDispatcher::dispatch(const CallMessage& call) const {
    auto it = operations_.find(call.fn);
    if (it == operations_.end()) return false;
    it->second(call.args, call.kwargs);
    return true;
}

}  // namespace kelvo
