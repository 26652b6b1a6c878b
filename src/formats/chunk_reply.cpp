/*
 * Splits a chunk reply into frames, stores those that pass the frame check and collects the dates
 * of position records. Each frame goes through the text test, the check, the store and the date
 * step in that order, and the optional note handler hears of the outcome. The DiskFIFO overload
 * supplies a store that encodes to Base64 and leaves the rest to the general overload.
 */
#include "formats/chunk_reply.h"

#include <algorithm>
#include <exception>

#include "core/base64.h"
#include "formats/frame_checks.h"
#include "formats/record_time.h"

namespace kelvo {
namespace {

bool is_position_record(int cmdid) {
    return cmdid >= 16 && cmdid <= 31;
}

void note(const FrameNoteHandler& on_note, FrameNote what, const Frame& frame,
          std::string_view message) {
    if (on_note) on_note(what, frame, message);
}

// A syncdates value that is not an array is replaced by an empty one, so a caller may pass a null
// value.
void add_date(Json& syncdates, std::string date) {
    if (!syncdates.is_array()) syncdates = Json::array();
    // The list holds the few days of one recording: the newest date is the one seen most.
    const auto& dates = syncdates.get_ref<const Json::array_t&>();
    if (std::find(dates.rbegin(), dates.rend(), date) == dates.rend())
        syncdates.push_back(std::move(date));
}

}  // namespace

bool process_sentence(std::string_view reply, DiskFIFO& diskfifo, Json& syncdates,
                      const FrameNoteHandler& on_note) {
    const auto store = [&](std::string_view frame) {
        std::string element;
        // Base64 turns each started group of 3 bytes into 4 characters, and one more is for the
        // newline: 7 bytes reserve 3 * 4 + 1 = 13.
        element.reserve((frame.size() + 2) / 3 * 4 + 1);
        append_base64(element, frame);
        element += '\n';
        diskfifo.push(Json(std::move(element)));
    };
    return process_sentence(reply, store, syncdates, on_note);
}

bool process_sentence(std::string_view reply, const FrameStore& store, Json& syncdates,
                      const FrameNoteHandler& on_note) {
    bool taken = false;
    for (const Frame& frame : cmdgen(reply)) {
        // Text lines are never records, even a line whose text happens to look like a frame.
        if (frame.kind == FrameKind::text) {
            note(on_note, FrameNote::text_line, frame, frame.text);
            continue;
        }
        int cmdid = 0;
        try {
            // The check comes before the id is read, so a damaged frame is skipped without being
            // stored and the loop goes on with the next one.
            cmdstructcheck_decoder(frame.bytes);
            cmdid = cmdid_decoder(frame.bytes);
        } catch (const FrameError& e) {
            note(on_note, FrameNote::bad_frame, frame, e.what());
            continue;
        }
        // Storing comes before the time is decoded, so a record with an unreadable time is still
        // kept. An exception from store itself is not caught here and ends the call.
        store(frame.bytes);
        note(on_note, FrameNote::stored, frame, {});

        if (is_position_record(cmdid)) {
            try {
                add_date(syncdates, pvt0_utctime_decoder(frame.bytes).datestr());
            } catch (const std::exception& e) {
                note(on_note, FrameNote::bad_time, frame, e.what());
                // Skips the line that sets taken, so a reply holding only such records returns
                // false. Records with other ids count as taken without a date.
                continue;
            }
        }
        taken = true;
    }
    return taken;
}

}  // namespace kelvo
