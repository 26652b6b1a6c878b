#pragma once
// What every link to a first- or second-generation sensor offers, and the request/reply
// exchange they share: purge, send, then collect the reply until an echo pattern and an end
// pattern have both been seen anywhere (ignoring case), or fail when the sensor stays silent
// longer than the time-out. The time-out is a silence time-out: each arrival restarts it.
//
// Byte strings and received text are std::string with one char per byte (code 0 to 255).
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "serial/rx_queue.h"

namespace kelvo {

using OptionalPattern = std::optional<std::string>;

class SerialLink {
  public:
    virtual ~SerialLink() = default;

    virtual bool isOpen() = 0;
    virtual void close() = 0;
    virtual void purge() = 0;
    // The bytes waiting, read at once.
    virtual std::string readBytes() = 0;
    // The bytes waiting as characters; with logio they also go to the echo queue.
    virtual std::string readChars(bool logio = false);
    virtual void writeChars(const std::string& string, double delay = 0) = 0;
    virtual void writeBytes(const std::vector<int>& intlst, double delay = 0) = 0;

    // Text command, text reply; returns everything received since the purge.
    virtual std::string pingpong(const std::string& txping, double txdelay,
                                 const OptionalPattern& rxechoregex,
                                 const OptionalPattern& rxpongregex, double timeout,
                                 bool logio = false);
    // txping is text or a list of byte values. rxecho and rxpong are byte strings that must
    // both occur in the collected bytes; an absent one is never found, so the exchange then
    // ends in SerialCommTimeout. Returns the collected bytes.
    virtual std::string pingpongbytes(const Json& txping, double txdelay = 0.05,
                                      const OptionalPattern& rxecho = std::nullopt,
                                      const OptionalPattern& rxpong = std::nullopt,
                                      double timeout = 0.25);
    // Binary command, text reply: the collected bytes are decoded as UTF-8 at each arrival
    // and the patterns searched as in pingpong. Returns the collected bytes undecoded.
    virtual std::string pingpongbytes_old_compat(const Json& txping, double txdelay = 0.05,
                                                 const OptionalPattern& rxecho = std::nullopt,
                                                 const OptionalPattern& rxpong = std::nullopt,
                                                 double timeout = 0.25);

    // Echo queue of received text, absent unless a scoped echo is running.
    std::shared_ptr<RxQueue> rxqueue;

    // Longest single wait of an exchange for incoming bytes (real seconds): a stop request
    // is noticed within this time.
    static constexpr double kPollSlice = 0.01;
    // Bounds of one exchange besides its silence time-out, so that a sensor that never stops
    // sending can neither hold the exchange nor fill memory: the reply may grow to kReplyCap
    // bytes and last kExchangeDeadline seconds (scaled) more than the time-out. The largest
    // reply (a chunk of records) is a few kilobytes; the cap takes well over 60 s to arrive
    // at the slowest link's 115200 baud, so a sound reply never meets either bound.
    static constexpr std::size_t kReplyCap = 1 << 20;
    static constexpr double kExchangeDeadline = 120.0;

  protected:
    // Blocks up to `seconds` (real time) or until received bytes are waiting.
    virtual void waitreadable(double seconds) = 0;
    // The part of received bytes that pingpong keeps.
    virtual std::string pingpongtext(const std::string& bytes) const { return bytes; }
    // The failure of pingpong when the sensor stays silent.
    [[noreturn]] virtual void pingpongtimeout() const = 0;

    // Sends text with writeChars or a list of byte values with writeBytes; anything else
    // fails with "Not sure how to handle txping type ...".
    void sendtxping(const Json& txping, double txdelay);
    // Reads until onarrival (given each non-empty chunk) returns true; silence longer than
    // `timeout` (scaled seconds) calls ontimeout, which must throw. A reply that passes
    // kReplyCap bytes or kExchangeDeadline + timeout seconds fails with SerialCommTimeout.
    void collect(double timeout, const std::function<bool(const std::string&)>& onarrival,
                 const std::function<void()>& ontimeout);
    void logreceived(const std::string& text) const;
};

// Byte values as bytes; values outside 0 to 255 fail (std::out_of_range).
std::string bytes_of(const std::vector<int>& intlst);

}  // namespace kelvo
