/*
 * Collects a reply from the lines and pieces it is fed, counting bytes against the limits before
 * storing them. The first breach sets refusal_, after which both feeding methods return false and
 * store nothing more.
 */
#include "cloud/http_reply.h"

#include <algorithm>
#include <cctype>

namespace kelvo {
namespace {

// The sizes are compared first because std::equal reads as many characters from b as a has. The
// casts matter because std::tolower is undefined for negative char values.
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

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& h : headers)
        if (iequals(h.name, name)) return h.value;
    return std::nullopt;
}

bool HttpReplyReader::header_line(std::string_view line) {
    if (refusal_) return false;
    // This count is not reset by a new status line, so repeated interim responses cannot stretch
    // the limit.
    header_bytes_ += line.size();
    if (header_bytes_ > limits_.max_header_bytes) {
        refusal_ =
            "reply headers longer than " + std::to_string(limits_.max_header_bytes) + " bytes";
        return false;
    }
    if (line.rfind("HTTP/", 0) == 0) {
        response_.headers.clear();  // an interim (100) or earlier response ends here
        return true;
    }
    // Splits at the first colon, so later ones stay in the value. A line without a colon, such as
    // the blank one ending the headers, is counted but not stored.
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        response_.headers.push_back(
            {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    }
    return true;
}

bool HttpReplyReader::body(std::string_view bytes) {
    if (refusal_) return false;
    // Subtracting avoids the overflow that adding the two sizes could cause. With a limit of 10
    // and 7 bytes held, a piece of 3 fits and a piece of 4 is refused whole.
    if (bytes.size() > limits_.max_body - response_.body.size()) {
        refusal_ = "reply body larger than " + std::to_string(limits_.max_body) + " bytes";
        return false;
    }
    response_.body.append(bytes);
    return true;
}

}  // namespace kelvo
