#include "serial/serial_link.h"

#include <algorithm>
#include <stdexcept>

#include "core/thread.h"
#include "core/wait.h"
#include "serial/received_text.h"
#include "serial/serial_errors.h"

namespace kelvo {
namespace {

bool contains(const std::string& haystack, const OptionalPattern& needle) {
    return needle && haystack.find(*needle) != std::string::npos;
}

std::vector<int> byte_values(const Json& list) {
    std::vector<int> values;
    values.reserve(list.size());
    for (const auto& item : list) {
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
    double start = monotonic_seconds();
    for (;;) {
        ThreadCheckStop();
        const double silent = monotonic_seconds() - start;
        if (silent > timeout) {
            ontimeout();
            throw SerialCommTimeout();  // ontimeout must not return
        }
        const std::string chunk = readBytes();
        if (!chunk.empty()) {
            start = monotonic_seconds();
            if (onarrival(chunk)) return;
            continue;
        }
        // Sleep in the port until bytes come, the silence limit is due or a stop check is.
        const double left_real = std::max(timeout - silent, 0.0) * timescale();
        waitreadable(std::min(kPollSlice, left_real + 0.001));
    }
}

std::string SerialLink::pingpong(const std::string& txping, double txdelay,
                                 const OptionalPattern& rxechoregex,
                                 const OptionalPattern& rxpongregex, double timeout, bool logio) {
    const ReplyPattern echo(rxechoregex);
    const ReplyPattern pong(rxpongregex);
    purge();
    writeChars(txping, txdelay);
    std::string reply;
    collect(
        timeout,
        [&](const std::string& chunk) {
            const std::string text = pingpongtext(chunk);
            if (logio) logreceived(text);
            reply += text;
            return echo.found_in(reply) && pong.found_in(reply);
        },
        [&] { pingpongtimeout(); });
    return reply;
}

std::string SerialLink::pingpongbytes(const Json& txping, double txdelay,
                                      const OptionalPattern& rxecho, const OptionalPattern& rxpong,
                                      double timeout) {
    purge();
    sendtxping(txping, txdelay);
    std::string received;
    collect(
        timeout,
        [&](const std::string& chunk) {
            received += chunk;
            return contains(received, rxecho) && contains(received, rxpong);
        },
        [] { throw SerialCommTimeout(); });
    return received;
}

std::string SerialLink::pingpongbytes_old_compat(const Json& txping, double txdelay,
                                                 const OptionalPattern& rxecho,
                                                 const OptionalPattern& rxpong, double timeout) {
    const ReplyPattern echo(rxecho);
    const ReplyPattern pong(rxpong);
    purge();
    sendtxping(txping, txdelay);
    std::string received;
    collect(
        timeout,
        [&](const std::string& chunk) {
            received += chunk;
            std::size_t bad = 0;
            switch (check_utf8(received, &bad)) {
                case Utf8Check::invalid:
                    throw SerialDecodeError("'utf-8' codec can't decode the reply at byte " +
                                            std::to_string(bad));
                case Utf8Check::incomplete:
                    // A character split across two reads: search what is complete so far.
                    return echo.found_in(received.substr(0, bad)) &&
                           pong.found_in(received.substr(0, bad));
                case Utf8Check::valid:
                    break;
            }
            return echo.found_in(received) && pong.found_in(received);
        },
        [] { throw SerialCommTimeout(); });
    return received;
}

}  // namespace kelvo
