/*
 * Sends a command and reads lines until one matches the expected reply. Both exchange functions
 * write, drain and then share read_until_line, which gives each trimmed line to an accept test and
 * throws SerialCommTimeout when time runs out. The single-line form returns the accepted line, the
 * multi-line form everything read on the way to it. Neither clears input that arrived before the
 * command.
 */
#include "devices/kelvo3/line_exchange.h"

#include <cctype>

#include "core/wait.h"
#include "devices/shared/reply_text.h"
#include "serial/serial_errors.h"

namespace kelvo::kelvo3 {
namespace {

// std::tolower is undefined for negative values other than EOF, hence the casts to unsigned char.
bool same_ignoring_case(char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
}

// Reads lines until one passes `accept`, within `timeout` for the whole and for each line.
template <typename Accept>
asio::awaitable<std::string> read_until_line(LinkIo& link, double timeout, Accept accept,
                                             std::vector<std::string>* kept) {
    const double start = monotonic_seconds();
    while (true) {
        if (monotonic_seconds() - start > timeout) throw SerialCommTimeout("no reply in time");
        std::string raw = co_await link.readline(timeout);
        // Kept before trimming and before the test, so the list holds raw lines and ends with the
        // accepted one.
        if (kept) kept->push_back(raw);
        std::string line = trim_text(raw);
        if (accept(line)) co_return line;
    }
}

}  // namespace

// Without the whole rule, a line passes when it is a beginning of expect: "ackdump" passes for
// "ackdumpstart", and so does an empty line. A line longer than expect fails under either rule.
bool reply_matches(std::string_view line, std::string_view expect, ReplyMatch rule) {
    if (rule == ReplyMatch::whole && line.size() != expect.size()) return false;
    if (line.size() > expect.size()) return false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (!same_ignoring_case(line[i], expect[i])) return false;
    }
    return true;
}

asio::awaitable<std::optional<std::string>> exchange_oneline(LinkIo& link, std::string bufin,
                                                             std::string expect, double timeout,
                                                             bool no_response, ReplyMatch rule) {
    link.write(std::move(bufin));
    co_await link.drain();
    if (no_response) co_return std::nullopt;
    std::string line = co_await read_until_line(
        link, timeout,
        [&](const std::string& got) { return expect.empty() || reply_matches(got, expect, rule); },
        nullptr);
    co_return line;
}

asio::awaitable<std::vector<std::string>> exchange_multiline(LinkIo& link, std::string bufin,
                                                             std::string expect, double timeout) {
    link.write(std::move(bufin));
    co_await link.drain();
    std::vector<std::string> lines;
    co_await read_until_line(
        link, timeout, [&](const std::string& got) { return reply_matches(got, expect); }, &lines);
    co_return lines;
}

}  // namespace kelvo::kelvo3
