#pragma once
// The JSON texts that leave the program, on the exact writers of core/json_text.h (real
// numbers as the shortest text that reads back to the same double, non-finite ones as NaN
// and Infinity, non-ASCII characters as \u escapes).
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "formats/record_frames.h"

namespace kelvo {

// Saved dump files: keys sorted, indentation 4, "," and ":" with no blank behind either.
std::string savedfile_json_text(const Json& value);

// The upload payload: keys in insertion order, one line, ", " and ": ".
std::string payload_json_text(const Json& value);

// The upload payload (datadump) of a download, in payload form: {"gpss": the record
// buffer's elements, "meta": the state machine dictionary, "fixsource", "syncstamp", "user"}
// in that order. The elements are lent to the payload while it is written and handed back,
// so a buffer of a whole sensor memory is never copied.
std::string upload_payload_text(std::vector<Json>& gpss, const Json& meta, const Json& fixsource,
                                const Json& syncstamp, const Json& user);

// The same payload text for records held as raw frames, handed to out piece by piece (each
// record's Base64 is made only as it is written), so the whole text never has to exist.
void write_upload_payload(const RecordFrames& gpss, const Json& meta, const Json& fixsource,
                          const Json& syncstamp, const Json& user,
                          const std::function<void(std::string_view)>& out);

// The payload split where a new name changes it: its head (the opening and the records) and
// its tail (the closing of the records and everything after, which names the object).
// Head then tail is the payload of write_upload_payload; the head consumes the buffer as
// consume_into_upload_payload does.
void consume_into_upload_payload_head(RecordFrames& gpss,
                                      const std::function<void(std::string_view)>& out);
std::string upload_payload_tail(const Json& meta, const Json& fixsource, const Json& syncstamp,
                                const Json& user);

// The same, consuming the buffer (RecordFrames::consume): each segment's memory goes back as
// soon as its records are written.
void consume_into_upload_payload(RecordFrames& gpss, const Json& meta, const Json& fixsource,
                                 const Json& syncstamp, const Json& user,
                                 const std::function<void(std::string_view)>& out);

}  // namespace kelvo
