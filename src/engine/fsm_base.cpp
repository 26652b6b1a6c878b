#include "engine/fsm_base.h"

#include <map>
#include <mutex>

#include "core/build_config.h"
#include "core/thread.h"
#include "core/wait.h"

namespace kelvo {

std::size_t default_logmaxlen(const std::string& sysplatform) {
    return sysplatform == "darwin" ? 100 : 9999;
}

std::string cut_text(const std::string& text, std::size_t maxchars) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A character starts at every byte that is not a UTF-8 continuation byte.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (chars == maxchars) return text.substr(0, i);
            ++chars;
        }
    }
    return text;
}

namespace {
std::string fill_port(const std::string& pattern, const std::optional<std::string>& portname) {
    if (!portname) return pattern;
    const auto at = pattern.find("{}");
    return at == std::string::npos ? pattern
                                   : pattern.substr(0, at) + *portname + pattern.substr(at + 2);
}
}  // namespace

// Shared by the object and its queue callback. The callback runs on the putting thread (the
// UI thread for row calls) at any time: before the object is entered it finds no owner, so a
// call made while the derived parts are still being built waits in the queue; after the
// object has been left it finds no owner either, and the call is dropped with the queue.
struct FsmBase::Dispatch {
    struct Entry {
        Operation op;
        bool onloop = false;
    };
    // Recursive: a dispatched call may put into its own queue.
    std::recursive_mutex lock;
    FsmBase* owner = nullptr;
    std::map<std::string, Entry> operations;
};

FsmBase::FsmBase(const std::string& qname_, std::optional<std::string> portname)
    : qname(fill_port(qname_, portname)),
      kelvorow_qname("row_" + portname.value_or("None")),
      logger(qname),
      qnet(kelvo::qnet()),
      logmaxlen(default_logmaxlen(sysplatform())),
      dispatch_(std::make_shared<Dispatch>()) {
    std::weak_ptr<Dispatch> weak = dispatch_;
    qnet.newQueue(qname, [weak] {
        if (auto dispatch = weak.lock()) {
            std::lock_guard lock(dispatch->lock);
            if (dispatch->owner) dispatch->owner->queue_callback();
        }
    });
    qnet.clearqueue(qname);
}

FsmBase::~FsmBase() {
    detach_queue();
}

void FsmBase::detach_queue() {
    std::lock_guard lock(dispatch_->lock);
    dispatch_->owner = nullptr;
}

void FsmBase::enter() {
    std::lock_guard lock(dispatch_->lock);
    dispatch_->owner = this;
    queue_callback();  // what arrived while the object was being built
}

void FsmBase::leave() {
    detach_queue();
    on_leave();
}

void FsmBase::add_operation(const std::string& fn, Operation op) {
    std::lock_guard lock(dispatch_->lock);
    dispatch_->operations[fn] = {std::move(op), false};
}

void FsmBase::add_loop_operation(const std::string& fn, Operation post) {
    std::lock_guard lock(dispatch_->lock);
    dispatch_->operations[fn] = {std::move(post), true};
}

void FsmBase::queue_callback() {
    // Recursive: the queue's callback and enter() already hold it.
    std::lock_guard lock(dispatch_->lock);
    for (const Json& msg : qnet.gets(qname)) {
        const auto call = CallMessage::parse(msg);
        if (!call) {
            logger.debug("not a call message: " + msg.dump());
            continue;
        }
        auto it = dispatch_->operations.find(call->fn);
        if (it == dispatch_->operations.end()) {
            logger.warning("unknown call " + call->fn);
            continue;
        }
        if (it->second.onloop && !has_loop()) {
            logger.warning("no event loop, call dropped: " + call->fn);
            continue;
        }
        it->second.op(call->args, call->kwargs);
    }
}

void FsmBase::log_and_mirror(const char* level, const std::string& msg) {
    const std::string text = cut_text(msg, logmaxlen);
    const std::string key = level;
    if (key == "debug") {
        logger.debug(text);
    } else if (key == "info") {
        logger.info(text);
    } else if (key == "warn") {
        logger.warning(text);
    } else {
        logger.error(text);
    }
    if (buildconfig().showconsole) qnet.put("consolescreen", Json{{key, text}});
}

void FsmBase::debug(const std::string& msg) {
    log_and_mirror("debug", msg);
}
void FsmBase::info(const std::string& msg) {
    log_and_mirror("info", msg);
}
void FsmBase::warn(const std::string& msg) {
    log_and_mirror("warn", msg);
}
void FsmBase::error(const std::string& msg) {
    log_and_mirror("error", msg);
}

void FsmBase::_wrapwarn(const std::exception& error) {
    warn(error.what());
    if (offers_progress_update()) set_progress_update();
    sleep_seconds(0.25);
}

void FsmBase::loadingoverlay_show(const std::string& status) {
    qnet.put("kelvosyncerscreen",
             Json{{"loadingoverlay", "show"}, {"loadingoverlaystatus", status}});
}

void FsmBase::loadingoverlay_dismiss() {
    qnet.put("kelvosyncerscreen", Json{{"loadingoverlay", "dismiss"}});
}

void FsmBase::threadcheckstop() const {
    ThreadCheckStop();
}

FsmScope::~FsmScope() {
    try {
        fsm_.leave();
    } catch (const std::exception& e) {
        // Leaving closes links; an error there must not hide the run's own outcome.
        fsm_.logger.warning(std::string("error on leaving: ") + e.what());
    } catch (const ThreadStop&) {
        // The stop flag stays set; the worker's next stop check ends the thread.
    }
}

}  // namespace kelvo
