/*
 * Writes JSON as text in two styles and builds the upload payload, either whole in memory or as a
 * stream of pieces. The streaming functions share write_payload_head, which opens the object and
 * writes the records, and upload_payload_tail, which closes the array and adds the remaining keys.
 * The two parts form valid JSON only when joined in that order. The functions differ in how they
 * get at the records: by index, through consume, or by borrowing a vector.
 */
#include "formats/json_forms.h"

#include <cstddef>
#include <utility>

#include "core/base64.h"
#include "core/json_text.h"

namespace kelvo {
namespace {

const JsonTextStyle kSavedFileStyle{.sort_keys = true,
                                    .indent = 4,
                                    .item_separator = ",",
                                    .key_separator = ":",
                                    .ensure_ascii = true};
// The separators match those typed by hand in the streaming functions below, so change them
// together to keep the payload's spacing uniform.
const JsonTextStyle kPayloadStyle{.sort_keys = false,
                                  .indent = -1,
                                  .item_separator = ", ",
                                  .key_separator = ": ",
                                  .ensure_ascii = true};

// A size at least as large as the one-line text of value in most cases (strings with many
// escapes excepted), so that writing a large payload allocates its text once instead of
// doubling through copies of up to twice its size.
std::size_t estimated_text_size(const Json& value) {
    switch (value.type()) {
        case Json::value_t::string: {
            const std::size_t size = value.get_ref<const std::string&>().size();
            return size + size / 16 + 4;
        }
        case Json::value_t::object: {
            std::size_t total = 2;
            for (auto it = value.begin(); it != value.end(); ++it) {
                total +=
                    it.key().size() + it.key().size() / 8 + 8 + estimated_text_size(it.value());
            }
            return total;
        }
        case Json::value_t::array: {
            std::size_t total = 2;
            for (const Json& item : value) total += 2 + estimated_text_size(item);
            return total;
        }
        default:
            return 32;
    }
}

}  // namespace

std::string savedfile_json_text(const Json& value) {
    return json_text(value, kSavedFileStyle);
}

std::string payload_json_text(const Json& value) {
    return json_text(value, kPayloadStyle);
}

// gpss is not const because its records are moved into the payload and back, which avoids copying
// them. The caller must not use the vector elsewhere during the call.
std::string upload_payload_text(std::vector<Json>& gpss, const Json& meta, const Json& fixsource,
                                const Json& syncstamp, const Json& user) {
    Json payload = Json::object();
    payload["gpss"] = Json::array();
    payload["meta"] = meta;
    payload["fixsource"] = fixsource;
    payload["syncstamp"] = syncstamp;
    payload["user"] = user;
    auto& lent = payload["gpss"].get_ref<Json::array_t&>();
    lent = std::move(gpss);
    // Returns the records when the function is left, also when writing the text throws. It is
    // declared after payload and so destroyed before it, while the borrowed array still exists.
    struct HandBack {
        std::vector<Json>& owner;
        Json::array_t& lent;
        ~HandBack() { owner = std::move(lent); }
    } hand_back{gpss, lent};
    return payload_json_text(payload);
}

namespace {

// The payload up to its tail: the opening and the records, which `each` hands to its
// argument in order.
void write_payload_head(
    const std::function<void(const std::function<void(std::string_view)>&)>& each,
    const std::function<void(std::string_view)>& out) {
    // Base64 needs no escaping in JSON: each element is the quoted text and an escaped newline.
    constexpr std::size_t kPiece = 1 << 16;
    std::string piece = "{\"gpss\": [";
    bool first = true;
    each([&](std::string_view frame) {
        // The comma goes in front of every record but the first, so the end of the list needs no
        // special case.
        if (!first) piece += ", ";
        first = false;
        piece += '"';
        append_base64(piece, frame);
        // Writes a backslash, the letter n and the closing quote, since a raw newline is not
        // allowed inside a JSON string. The bytes "abc" become "YWJj\n", eight characters with the
        // quotes.
        piece += "\\n\"";
        // Pieces go out at 65536 bytes or more, always after a complete element, so one can exceed
        // that by part of a record. The receiver must use or copy the view during the call,
        // because the buffer is cleared right after.
        if (piece.size() >= kPiece) {
            out(piece);
            piece.clear();
        }
    });
    // Hands over what is left below the limit, and makes no call when the last record has just
    // emptied the buffer.
    if (!piece.empty()) out(piece);
}

}  // namespace

// Begins with the bracket that ends the record array and finishes with the brace that ends the
// object.
std::string upload_payload_tail(const Json& meta, const Json& fixsource, const Json& syncstamp,
                                const Json& user) {
    return "], \"meta\": " + payload_json_text(meta) +
           ", \"fixsource\": " + payload_json_text(fixsource) +
           ", \"syncstamp\": " + payload_json_text(syncstamp) +
           ", \"user\": " + payload_json_text(user) + "}";
}

// Reads the records by index through a const reference, in contrast to the consuming forms below.
void write_upload_payload(const RecordFrames& gpss, const Json& meta, const Json& fixsource,
                          const Json& syncstamp, const Json& user,
                          const std::function<void(std::string_view)>& out) {
    write_payload_head(
        [&](const std::function<void(std::string_view)>& take) {
            for (std::size_t n = 0; n < gpss.N(); ++n) take(gpss[n]);
        },
        out);
    out(upload_payload_tail(meta, fixsource, syncstamp, user));
}

// Writes only the head, so the tail's values can be settled after the records have gone out. The
// caller must then send upload_payload_tail to the same receiver.
void consume_into_upload_payload_head(RecordFrames& gpss,
                                      const std::function<void(std::string_view)>& out) {
    write_payload_head(
        [&](const std::function<void(std::string_view)>& take) { gpss.consume(take); }, out);
}

void consume_into_upload_payload(RecordFrames& gpss, const Json& meta, const Json& fixsource,
                                 const Json& syncstamp, const Json& user,
                                 const std::function<void(std::string_view)>& out) {
    consume_into_upload_payload_head(gpss, out);
    out(upload_payload_tail(meta, fixsource, syncstamp, user));
}

}  // namespace kelvo
