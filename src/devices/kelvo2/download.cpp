// The download and, in a build without network, the save to a file.
#include "devices/kelvo2/fsm_reader.h"

#include <cmath>
#include <filesystem>

#include "cloud/codec.h"
#include "core/durable_file.h"
#include "core/sandbox_path.h"
#include "core/text_helpers.h"
#include "core/thread.h"
#include "core/wait.h"
#include "devices/shared/upload_road.h"
#include "devices/shared/work_helpers.h"
#include "engine/device_list.h"
#include "engine/permit.h"
#include "engine/semaphores.h"
#include "formats/json_forms.h"
#include "formats/saved_records.h"
#include "serial/serial_errors.h"
#include "serial/serial_link.h"

namespace kelvo::kelvo2 {

// Sends the sensor back to its first record and empties the buffer with it, so that both sides
// start from nothing. The clock is set only if fsmdic has a "servstampb" entry.
Edge FsmReader::_syncreset() {
    start_progressspinner();
    command("\nreadreset\n", "<readreset", "-ok-", timing.serialtimeoutcmd, 1);
    diskfifo.clear();
    if (fsmdic.contains("servstampb")) {
        // Whole seconds, used in both the command and the expected echo, so an echo of another
        // number does not count as an answer.
        const std::string seconds = std::to_string(static_cast<long long>(server_now()));
        command("\nservstampb" + seconds + "\n", "<servstampb" + seconds, "-ok-",
                timing.serialtimeoutcmd, 1);
    }
    statusretry_();
    return "next";
}

// Fetches one chunk. It returns on a complete reply but also on a broken one, so the caller has to
// check the shape again. The three limits (size, total time, silence) all end in
// SerialCommTimeout, which download_pass turns into a failed pass.
std::string FsmReader::chunk_exchange(const std::string& cmd, const std::string& echo) {
    const double begun = monotonic_seconds();
    std::string reply =
        ser->pingpongbytes(Json(cmd), timing.txdelay, echo, "-ok-", timing.serialtimeoutsync);
    // "-ok-" may have matched inside a record: read on until the frames end in the marker,
    // within the bounds of any exchange.
    ChunkReplyWalk walk(echo);
    double last = monotonic_seconds();
    while (walk.shape(reply) == ChunkShape::incomplete) {
        if (reply.size() > SerialLink::kReplyCap)
            throw SerialCommTimeout("chunk reply longer than " +
                                    std::to_string(SerialLink::kReplyCap) + " bytes");
        // Counted from before the command was sent, so a sensor that keeps trickling bytes cannot
        // hold the loop for ever by renewing the silence limit below.
        if (monotonic_seconds() - begun > SerialLink::kExchangeDeadline + timing.serialtimeoutsync)
            throw SerialCommTimeout("chunk reply still arriving");
        const std::string more = ser->readChars();
        if (!more.empty()) {
            reply += more;
            last = monotonic_seconds();
            continue;
        }
        if (monotonic_seconds() - last > timing.serialtimeoutsync)
            throw SerialCommTimeout("chunk reply cut off");
        ThreadCheckStop();
        sleep_unchecked(0.002);
    }
    return reply;
}

// Asks for chunks until the sensor sends one without records, which marks the end of its memory.
// True means that no frame was rejected and that the stored bytes equal write exactly. False
// leaves partial data in the buffer and the tally, which _sync has to clear before the next pass.
bool FsmReader::download_pass(double write) {
    const std::string cmd = "\ndb" + std::to_string(kChunkSizeSync) + "\n";
    const std::string echo = "<db" + std::to_string(kChunkSizeSync);
    // A record is taken as 38 bytes: 3800 bytes give 100 records, and 25 in the buffer show as
    // 25%. The count serves the progress display only; whether the pass is complete is decided by
    // bytes.
    const double idx = write / 38;
    const double start = monotonic_seconds();
    for (;;) {
        const auto n = diskfifo.N();
        const double progress =
            idx == 0 ? 0.0 : std::round(static_cast<double>(n) / idx * 100 * 100) / 100;
        info(portid + " SYNC: " + value_text(progress) + "% - " + std::to_string(n) + " of " +
             value_text(idx));
        set_progress(progress);
        threadcheckstop();
        const double t1 = monotonic_seconds();
        std::string reply;
        try {
            reply = chunk_exchange(cmd, echo);
        } catch (const SerialCommTimeout& e) {
            // Asking again would skip the records the sensor already sent: start over.
            warn(std::string("chunk failed, the download starts over: ") + e.what());
            return false;
        }
        const double t2 = monotonic_seconds();
        // Checked before take_chunk, so that nothing from a broken reply reaches the buffer.
        if (chunk_reply_shape(reply, echo) != ChunkShape::complete) {
            warn("chunk reply unreadable, the download starts over");
            return false;
        }
        // The tally runs over the whole pass, so only a change across this call shows a bad record
        // in this chunk. The test comes before the one for zero stored records, because a chunk
        // whose frames all failed would otherwise look like the end of the memory.
        const std::size_t rejected = tally_.rejected;
        const std::size_t stored = take_chunk(reply, diskfifo, fsmdic["syncdates"], tally_);
        if (tally_.rejected != rejected) {
            warn("a record failed its check, the download starts over");
            return false;
        }
        if (static_cast<double>(tally_.bytes) > write) {
            // Records past the memory's end: the sensor cannot be trusted to end this pass.
            warn("downloaded " + std::to_string(tally_.bytes) + " bytes, more than the " +
                 value_text(write) + " the sensor holds: the download starts over");
            return false;
        }
        if (stored == 0) {
            info(portid + " SYNC: 100%");
            info("syncelapse:" + value_text(monotonic_seconds() - start));
            // An early empty chunk is no proof of the end: with 3800 bytes reported and 3762
            // stored, one record is missing and the pass fails.
            if (tally_.bytes != static_cast<std::size_t>(write)) {
                warn("downloaded " + std::to_string(tally_.bytes) + " bytes, the sensor holds " +
                     value_text(write) + ": the download starts over");
                return false;
            }
            return true;
        }
        const double t3 = monotonic_seconds();
        info("sync:" + value_text(t2 - t1) + "s, proc:" + value_text(t3 - t2) +
             "s, tot:" + value_text(t3 - t1) + ", per:" + value_text((t3 - t1) / kChunkSizeSync));
    }
}

// Runs the download in up to kDownloadPasses passes and records the outcome in guard and
// download_, on which the upload, the save and the erase depend. The sync permit is held until the
// function returns. An incomplete download also goes on to "next"; later states tell the cases
// apart by download_ and guard, not by the edge.
Edge FsmReader::_sync() {
    Permit permit = take_permit(KelvoSyncerSyncSemaphore(),
                                {.on_wait =
                                     [this] {
                                         set_progress(1.0);
                                         set_status("Sync Wait");
                                         stop_progressspinner();
                                     },
                                 .isstillpluggedin = [this] { return isstillpluggedin(); }});
    if (!permit) return "unplugged";
    start_progressspinner();
    fsmdic["syncdates"] = Json::array();
    set_status("Syncing");
    const Json write = fsmdic.value("write", Json());
    // Without a valid byte count no download could be proven complete, so it stops here.
    if (!write.is_number() || write.get<double>() < 0) fail("status holds no byte count (write)");
    const double bytes = write.get<double>();
    info("Syncing " + value_text(write) + " bytes");
    fsmdic["idx"] = bytes / 38;
    info("Syncing " + value_text(fsmdic["idx"]) + " items");
    set_progress(1.0);
    fsmdic["chunksize_sync"] = kChunkSizeSync;
    // Results of an earlier download must not vouch for this one, so all of them are reset before
    // the first byte arrives.
    erased_ = false;
    fate_ = DataFate::clear;
    saved_to_file_ = false;
    tally_ = {};
    // Room in the index for the whole download at once (growing would copy it); no more than
    // a sensor memory can hold, whatever the status says.
    const auto empty_buffer = [&] {
        diskfifo.clear();
        release_upload_payload();  // a new download makes its own payload
        // At most 16777216 bytes are reserved; a larger count in the status only loses the benefit
        // of reserving.
        diskfifo.reserve(static_cast<std::size_t>(std::min(bytes, 16.0 * (1 << 20))));
    };
    empty_buffer();
    const auto expected = static_cast<std::uint64_t>(bytes);
    // An empty sensor counts as a complete download of 0 bytes, and no chunk is requested.
    if (bytes == 0) {
        guard.download_complete(0, expected);
        download_ = Download::complete;
        return "next";
    }
    bool complete = false;
    for (int pass = 1; pass <= kDownloadPasses && !complete; ++pass) {
        // The first pass sends no "readreset" of its own, as _syncreset sends one. Later passes
        // must rewind the sensor and also drop the buffer, the dates and the tally; records kept
        // from the failed pass would be stored twice and push the byte count past the expected
        // one.
        if (pass > 1) {
            command("\nreadreset\n", "<readreset", "-ok-", timing.serialtimeoutcmd, 1);
            empty_buffer();
            fsmdic["syncdates"] = Json::array();
            tally_ = {};
        }
        complete = download_pass(bytes);
    }
    info("Sync N:" + std::to_string(diskfifo.N()));
    info("Sync bytes:" + std::to_string(tally_.bytes) + " of " + value_text(write));
    if (complete) {
        // The content is taken from the buffer while it still holds the whole download.
        guard.download_complete(
            tally_.bytes, expected, tally_.rejected,
            download_content("kelvo2", fsmdic.value("serial", ""), diskfifo.pieces()));
        download_ = Download::complete;
    } else {
        guard.download_incomplete(
            tally_.bytes, expected,
            "not every record arrived sound in " + std::to_string(kDownloadPasses) + " passes");
        download_ = Download::incomplete;
        // Part of the data in an upload would become a second, overlapping session once the
        // next plug-in uploads it all: nothing of it is kept.
        warn("download incomplete after " + std::to_string(kDownloadPasses) +
             " passes: nothing is uploaded, the sensor keeps its data");
        empty_buffer();
        fsmdic["syncdates"] = Json::array();
    }
    set_status("Saving");
    return "next";
}

// Writes the decoded records to a JSON file in a folder named after the day in the owner's
// timezone. Records that cannot be decoded are left out of the file but counted, because that
// count decides what guard is told.
Edge FsmReader::_savetodisk() {
    const Json timezone = fsmdic.value("timezone", Json());
    std::size_t skipped = 0;
    const Json records = saved_records(
        diskfifo.elements(), timezone, {},
        [&](std::size_t, const Json& element, SkipReason reason, std::string_view message) {
            ++skipped;
            // Counted above but not logged as an error; it still makes the file less than whole.
            if (reason == SkipReason::no_decoder) return;
            error("Error decoding... skip.\n" + element.dump() + " " + std::string(message));
        });
    UtcTime now;
    now.lcloffset(timezone);
    std::filesystem::path folder = now.getstr("%Y-%m-%d");
    // A frozen program puts the day's folder beside its own directory, not inside it.
    if (isFrozen()) folder = std::filesystem::path("..") / folder;
    const std::string serial = fsmdic.value("serial", "");
    const std::filesystem::path file =
        folder / (serial + "___" + now.getstr("%Y-%m-%d_%H-%M-%S") + ".json");
    const std::string text = savedfile_json_text(records);
    try {
        // The day's folder is new once a day: its name must survive a power cut as well.
        create_folders_durably(folder);
        write_file_durably(file, text, {.owner_only = false});
    } catch (const DurableFileError& e) {
        fail(std::string("could not save the download: ") + e.what());
    }
    // Only a file that is on disk and holds every record lets the sensor be cleared.
    guard.saved_file(file.string(), diskfifo.N() - skipped, diskfifo.N());
    saved_to_file_ = true;
    return "next";
}

}  // namespace kelvo::kelvo2
