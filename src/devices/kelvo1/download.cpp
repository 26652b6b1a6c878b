// The download of the sensor's sentences.
#include "devices/kelvo1/fsm_reader.h"

#include <cmath>

#include "core/global_pickle.h"
#include "core/text_helpers.h"
#include "core/thread.h"
#include "core/wait.h"
#include "devices/kelvo1/replies.h"
#include "devices/shared/resting_status.h"
#include "devices/shared/upload_road.h"
#include "devices/shared/work_helpers.h"
#include "engine/permit.h"
#include "engine/semaphores.h"
#include "engine/state_rows.h"

namespace kelvo::kelvo1 {

// One JSON sentence per line, in buffer order, goes with the sensor's serial to download_content;
// download_pass hands the result to the guard along with the counts.
std::optional<DownloadContent> FsmReader::content_of(const DiskFIFO& sentences) const {
    std::string text;
    for (const Json& sentence : sentences.array()) text += sentence.dump() + "\n";
    return download_content("kelvo1", fsmdic.value("serial", ""), text);
}

// Rewinds the sensor to its first sentence and empties the buffer together, so the two stay in
// step. readfresh_ tells the next _sync that this has been done, which spares it a second rewind.
Edge FsmReader::_syncreset() {
    command("\nreadidx0\n", "<readidx0", "-ok-", timing.serialtimeoutcmd, 1);
    diskfifo.array().clear();
    readfresh_ = true;
    return "next";
}

// Asks for chunk after chunk until the end-of-data sentence. True means that exactly idx sentences
// came before it; false means the pass is of no use and the caller must start over. A command that
// fails throws through to _sync.
bool FsmReader::download_pass(double idx) {
    const std::string cmd = "\nd" + std::to_string(kChunkSizeSync) + "\n";
    const std::string echo = "<d" + std::to_string(kChunkSizeSync);
    const double start = monotonic_seconds();
    const Json lcloffset = fsmdic.value("timezone", Json());
    for (;;) {
        // The end-of-data sentence is not counted as a record.
        const auto n = diskfifo.N();
        // Rounded to two decimals: 1 of 3 gives round(3333.33) / 100 = 33.33. With idx 0 the
        // division is skipped.
        const double progress =
            idx == 0 ? 0.0 : std::round(static_cast<double>(n) / idx * 100 * 100) / 100;
        info(portid + " SYNC: " + value_text(progress) + "% - " + std::to_string(n) + " of " +
             value_text(idx));
        row.set_progress(progress);
        threadcheckstop();
        // One try: asking again would skip what the sensor already sent.
        const std::string reply = command(cmd, echo, "-ok-", timing.serialtimeoutsync, 1);
        const ChunkResult chunk =
            take_sentence_chunk(reply, diskfifo, fsmdic["syncdates"], OffsetArg(lcloffset));
        if (chunk.rejected > 0) {
            warn("a sentence failed its checksum: the download starts over");
            return false;
        }
        // Sentences past the count the sensor reported (the end-of-data sentence aside): the
        // sensor cannot be trusted to end this pass.
        if (static_cast<double>(diskfifo.N() - (chunk.end_of_data ? 1 : 0)) > idx) {
            warn("more than the sensor's " + value_text(idx) +
                 " sentences arrived: the download starts over");
            return false;
        }
        if (chunk.end_of_data) {
            // The end-of-data sentence is in the buffer too: with idx 120, a whole download leaves
            // N() at 121 and received at 120. More than idx has been turned away above, so only a
            // shortfall is left to test.
            const std::size_t received = diskfifo.N() - 1;
            info(portid + " SYNC: 100%");
            info("syncelapse:" + value_text(monotonic_seconds() - start));
            if (static_cast<double>(received) < idx) {
                warn("the sensor ended its data after " + std::to_string(received) + " of " +
                     value_text(idx) + " sentences: the download starts over");
                return false;
            }
            guard.download_complete(received, static_cast<std::uint64_t>(idx), 0,
                                    content_of(diskfifo));
            return true;
        }
        if (chunk.stored == 0) {
            // Without the end-of-data sentence the download cannot be known to be whole.
            warn(
                "a chunk without sentences and without the end of data: the download starts "
                "over");
            return false;
        }
    }
}

// Runs one pass under a sync permit. Both ways out of a failed pass tell the guard, give the
// permit back and then pause, in that order, so the pause does not keep another sync waiting.
Edge FsmReader::_sync() {
    Permit permit = take_permit(KelvoSyncerSyncSemaphore(),
                                {.on_wait =
                                     [this] {
                                         row.set_progress(1.0);
                                         row.set_status("Sync Wait");
                                         row.stop_progressspinner();
                                     },
                                 .isstillpluggedin = [this] { return isstillpluggedin(); }});
    if (!permit) return "unplugged";
    row.start_progressspinner();
    fsmdic["syncdates"] = Json::array();
    row.set_status("Syncing");
    // The count comes from the last status; null, text or a negative number would give the pass
    // nothing to check against.
    const Json idxvalue = fsmdic.value("idx", Json());
    if (!idxvalue.is_number() || idxvalue.get<double>() < 0)
        fail("status holds no sentence count (idx)");
    const double idx = idxvalue.get<double>();
    info("Syncing " + value_text(idxvalue) + " items");
    row.set_progress(1.0);
    if (!readfresh_) {
        // A repeated pass starts from the sensor's first sentence with an empty buffer.
        command("\nreadidx0\n", "<readidx0", "-ok-", timing.serialtimeoutcmd, 1);
        diskfifo.array().clear();
        fsmdic["syncdates"] = Json::array();
    }
    // Lowered before the pass starts, so that if it fails the next one rewinds the sensor and
    // clears what the failed one left in the buffer.
    readfresh_ = false;
    bool complete = false;
    try {
        complete = download_pass(idx);
    } catch (const std::exception& e) {
        guard.download_incomplete(diskfifo.N(), static_cast<std::uint64_t>(idx), e.what());
        permit.release();
        sleep_seconds(timing.syncfailpause);
        throw;
    }
    if (!complete) {
        guard.download_incomplete(diskfifo.N(), static_cast<std::uint64_t>(idx),
                                  "no sound end of data");
        permit.release();
        sleep_seconds(timing.syncfailpause);
        fail("download incomplete");
    }
    permit.release();
    // From here on a finished reboot leads onward instead of back to identification.
    downloaded_ = true;
    info("Sync N:" + std::to_string(diskfifo.N()));
    row.set_status("Saving");
    return "next";
}

}  // namespace kelvo::kelvo1
