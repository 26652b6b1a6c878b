/*
 * Implements the request and reply exchange shared by the sensor links. Each variant builds its
 * two matchers, purges, sends, and then lets collect read chunks until its callback reports that
 * both patterns were found. The variants differ in what they search: filtered text, raw bytes, or
 * the part of the reply that is complete UTF-8. The derived link supplies the reading, writing and
 * waiting, and collect adds the limits on silence, size and duration.
 */
#include "serial/serial_link.h"

#include <algorithm>
#include <stdexcept>

#include "core/thread.h"
#include "core/wait.h"
#include "serial/received_text.h"
#include "serial/serial_errors.h"

namespace kelvo {
namespace {

std::vector<int> byte_values(const Json& list) {
    std::vector<int> values;
    values.reserve(list.size());
    for (const auto& item : list) {
        // Only the type is checked here, so 65.0 or "A" is refused. The range is left to
        // writeBytes, where links differ: bytes_of throws on 300, SerialFTD2xxKelvo1 drops it.
        if (!item.is_number_integer()) {
            throw std::invalid_argument("txping list holds a value that is not a byte: " +
                                        item.dump());
        }
        values.push_back(item.get<int>());
    }
    return values;
}

}  // namespace

std::string bytes_of(const std::vector<int>& intlst) {
    std::string bytes;
    bytes.reserve(intlst.size());
    for (const int value : intlst) {
        // One bad value rejects the whole list, so a caller never gets a shortened command to
        // send.
        if (value < 0 || value > 255) throw std::out_of_range("bytes must be in range(0, 256)");
        bytes.push_back(static_cast<char>(value));
    }
    return bytes;
}

std::string SerialLink::readChars(bool logio) {
    std::string text = readBytes();
    if (logio) logreceived(text);
    return text;
}

void SerialLink::logreceived(const std::string& text) const {
    if (rxqueue && !text.empty()) rxqueue->put(text);
}

void SerialLink::sendtxping(const Json& txping, double txdelay) {
    if (txping.is_string()) {
        writeChars(txping.get<std::string>(), txdelay);
    } else if (txping.is_array()) {
        writeBytes(byte_values(txping), txdelay);
    } else {
        throw std::invalid_argument(std::string("Not sure how to handle txping type ") +
                                    txping.type_name());
    }
}

void SerialLink::collect(double timeout, const std::function<bool(const std::string&)>& onarrival,
                         const std::function<void()>& ontimeout) {
    const double begun = monotonic_seconds();
    // Two clocks run: start moves forward with each arrival and measures silence, while begun
    // stays fixed and bounds the whole exchange.
    double start = begun;
    std::size_t received = 0;
    for (;;) {
        // Checked on every pass, also while data keeps flowing, so a stop request ends the
        // exchange by leaving this loop with its exception.
        ThreadCheckStop();
        const double now = monotonic_seconds();
        const double silent = now - start;
        if (silent > timeout) {
            ontimeout();
            throw SerialCommTimeout();  // ontimeout must not return
        }
        // With a time-out of 0.25 the exchange may last 120.25 s, even if each arrival comes in
        // time to restart the silence clock.
        if (now - begun > kExchangeDeadline + timeout)
            throw SerialCommTimeout("reply still arriving after " +
                                    std::to_string(static_cast<long>(now - begun)) + " s");
        const std::string chunk = readBytes();
        if (!chunk.empty()) {
            received += chunk.size();
            // Tested before onarrival sees the chunk: a reply of exactly 1048576 bytes is still
            // accepted, one byte more fails even if it would complete the match.
            if (received > kReplyCap)
                throw SerialCommTimeout("reply longer than " + std::to_string(kReplyCap) +
                                        " bytes");
            if (onarrival(chunk)) return;
            // Silence counts from the end of our own work on what arrived.
            start = monotonic_seconds();
            continue;
        }
        // Sleep in the port until bytes come, the silence limit is due or a stop check is.
        const double left_real = std::max(timeout - silent, 0.0) * timescale();
        // The extra millisecond carries the wake-up past the limit, which the strict comparison
        // above needs; without it the last passes could spin on waits near zero. At time scale 1,
        // with a time-out of 0.25 and 0.246 s silent, the wait is 0.005 s; with more than 9 ms
        // left it is the full slice of 0.01 s.
        waitreadable(std::min(kPollSlice, left_real + 0.001));
    }
}

std::string SerialLink::pingpong(const std::string& txping, double txdelay,
                                 const OptionalPattern& rxechoregex,
                                 const OptionalPattern& rxpongregex, double timeout, bool logio) {
    ReplyPattern echo(rxechoregex);
    ReplyPattern pong(rxpongregex);
    purge();
    writeChars(txping, txdelay);
    std::string reply;
    collect(
        timeout,
        [&](const std::string& chunk) {
            const std::string text = pingpongtext(chunk);
            if (logio) logreceived(text);
            // The patterns are searched in the joined text, not in the chunk, because one read may
            // end in the middle of a match.
            reply += text;
            const bool echoed = echo.found_in(reply);
            return pong.found_in(reply) && echoed;
        },
        [&] { pingpongtimeout(); });
    return reply;
}

std::string SerialLink::pingpongbytes(const Json& txping, double txdelay,
                                      const OptionalPattern& rxecho, const OptionalPattern& rxpong,
                                      double timeout) {
    ReplyBytes echo(rxecho);
    ReplyBytes pong(rxpong);
    purge();
    sendtxping(txping, txdelay);
    std::string received;
    collect(
        timeout,
        [&](const std::string& chunk) {
            received += chunk;
            // Both searched on every arrival: each keeps its own place.
            const bool echoed = echo.found_in(received);
            return pong.found_in(received) && echoed;
        },
        [] { throw SerialCommTimeout(); });
    return received;
}

std::string SerialLink::pingpongbytes_old_compat(const Json& txping, double txdelay,
                                                 const OptionalPattern& rxecho,
                                                 const OptionalPattern& rxpong, double timeout) {
    ReplyPattern echo(rxecho);
    ReplyPattern pong(rxpong);
    purge();
    sendtxping(txping, txdelay);
    std::string received;
    // The bytes before this offset are known to be whole UTF-8 characters.
    std::size_t whole = 0;
    collect(
        timeout,
        [&](const std::string& chunk) {
            received += chunk;
            std::size_t bad = 0;
            // Only the bytes from whole onwards are checked. If "A" and 0xC3 arrive first, the
            // check is incomplete at offset 1 and whole becomes 1, so just "A" is searched. When
            // 0xA9 follows, checking restarts at 0xC3, finds a valid character, and whole becomes
            // 3.
            switch (check_utf8(std::string_view(received).substr(whole), &bad)) {
                case Utf8Check::invalid:
                    // bad counts from the start of the checked part, so adding whole gives the
                    // position in the reply: 3 and 2 name byte 5.
                    throw SerialDecodeError("'utf-8' codec can't decode the reply at byte " +
                                            std::to_string(whole + bad));
                case Utf8Check::incomplete:
                    // A character split across two reads: search what is complete so far.
                    whole += bad;
                    break;
                case Utf8Check::valid:
                    whole = received.size();
                    break;
            }
            // Built anew on each arrival, since appending to received may move its buffer and
            // leave an older view dangling.
            const std::string_view text(received.data(), whole);
            const bool echoed = echo.found_in(text);
            return pong.found_in(text) && echoed;
        },
        [] { throw SerialCommTimeout(); });
    return received;
}

}  // namespace kelvo
