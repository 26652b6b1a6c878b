// The dump of the sensor's memory.
#include "devices/kelvo3/fsm_reader.h"

#include "cloud/codec.h"
#include "cloud/server_request.h"
#include "cloud/sha256_stream.h"
#include "cloud/stats_server.h"
#include "core/build_config.h"
#include "core/thread.h"
#include "core/utc_time.h"
#include "devices/kelvo3/dump_reader.h"
#include "devices/kelvo3/state_helpers.h"
#include "devices/kelvo3/status_values.h"
#include "devices/shared/resting_status.h"
#include "devices/shared/upload_road.h"
#include "engine/event_loop.h"
#include "engine/link_errors.h"
#include "engine/semaphores.h"
#include "engine/state_rows.h"
#include "engine/upload_ledger.h"
#include "serial/serial_context.h"
#include "serial/serial_errors.h"
#include "serial/system_port.h"

namespace kelvo::kelvo3 {

// A number becomes its digits, so 12345 gives "12345"; a missing serial or one of another type
// gives an empty string.
std::string FsmReader::serial_text() {
    const Json serial = dev().value("serial", Json());
    if (serial.is_string()) return serial.get<std::string>();
    return serial.is_number() ? serial.dump() : std::string();
}

// Downloads the memory in several attempts and tells the guard how it ended. A dump that fails for
// good still returns "next", with dump_failed_ set, so later states must look at that flag and not
// take their turn as proof of data.
asio::awaitable<Edge> FsmReader::_dumpdata() {
    const std::optional<long long> used = used_bytes(dev());
    if (used && *used == 0) {
        // The status reported an empty memory: nothing to download, nothing to lose.
        guard.download_complete(0, 0);
        co_return "next";
    }
    // Unknown is kept apart from zero: an unreadable count must not be recorded as an empty
    // memory.
    if (!used) {
        warn("used not reported as a byte count, skipping the dump: " + dev()["used"].dump());
        guard.download_incomplete(0, std::nullopt, "used not reported");
        co_return "next";
    }
    if (buildconfig().disablenetwork) {
        // No upload without the network, so the data stays on the sensor.
        info("network disabled, skipping the dump");
        co_return "next";
    }
    co_await row.set_flashid_en(false);
    Permit permit = co_await wait_permit(KelvoSyncerSyncSemaphore(), "Sync wait", true, true);
    if (!permit) co_return "unplugged";
    co_await row.start_progressspinner();
    fsmdic["syncdates"] = Json::array();
    co_await row.set_status(std::string("Syncing"));
    co_await row.set_progress(1.0);
    // Up to ten tries to get an answer before the dump. Time-outs are swallowed and the dump is
    // tried even if none succeeds; other errors leave the state.
    for (int attempt = 0; attempt < 10; ++attempt) {
        bool answered = false;
        try {
            const auto line = co_await pingpong_oneline("ver\n");
            answered = line && !line->empty();
        } catch (const SerialCommTimeout&) {
        }
        if (answered) break;
    }
    // Results of an earlier dump go first, so a failure below cannot leave old bytes beside a new
    // status.
    std::string().swap(datadump);
    dump_bytes_ = 0;
    dump_digest_.clear();
    dump_failed_ = false;
    bool complete = false;
    for (int attempt = 1; attempt <= kDumpAttempts && !complete; ++attempt) {
        complete = co_await dump_once(static_cast<std::size_t>(*used));
        // No pause after the last attempt, which is reported below instead.
        if (!complete && attempt < kDumpAttempts) {
            co_await row.set_status(std::string("read err"));
            co_await async_sleep_seconds(3.0);
            if (!isstillpluggedin()) co_return "unplugged";
        }
    }
    if (complete) {
        // The dump's digest was taken as its blocks arrived.
        guard.download_complete(dump_bytes_, static_cast<std::uint64_t>(*used), 0,
                                download_content("kelvo3", serial_text(), dump_bytes_,
                                                 dump_digest_));
        info("DUMPED " + std::to_string(dump_bytes_));
        co_await row.set_progress(100);
    } else {
        guard.download_incomplete(
            0, static_cast<std::uint64_t>(*used),
            "no complete dump in " + std::to_string(kDumpAttempts) + " attempts");
        dump_failed_ = true;
        co_await row.set_status(std::string("read err"));
        co_await async_sleep_seconds(3.0);
    }
    co_return "next";
}

// One attempt, with three endings: true with the members filled, false when another attempt makes
// sense, and an exception when the link is gone. Everything is gathered in local variables, so a
// broken attempt leaves the members as they were.
asio::awaitable<bool> FsmReader::dump_once(std::size_t used) {
    // The upload's gzip and the ledger's digest are made as the blocks arrive.
    auto gzip = std::make_unique<GzipWriter>(used);
    Sha256Stream digest;
    std::size_t bytes = 0;
    std::exception_ptr link_lost;
    try {
        info("dumpstart");
        co_await with_link([&](LinkIo& link) -> asio::awaitable<void> {
            bytes = co_await read_dump_blocks(
                link, used,
                [&](std::size_t read) -> asio::awaitable<void> {
                    // 50 of 200 bytes give 25 percent. The 100.0 makes this a floating-point
                    // division, and the test avoids dividing by zero.
                    const double percent = used == 0 ? 0.0 : 100.0 * read / used;
                    info("prog " + std::to_string(percent));
                    // Without the row call's pause, which would otherwise dominate the dump time.
                    row.now().set_progress(percent);
                    co_return;
                },
                [&](std::string_view block) {
                    gzip->write(block);
                    digest.update(block);
                });
        });
    } catch (const std::exception& e) {
        // The partial bytes are worthless: nothing of this attempt is kept.
        error(std::string("dump failed: ") + e.what());
        if (is_port_error(e) || is_link_loss(e)) link_lost = std::current_exception();
        // Zero marks the attempt as failed for the check below, even if blocks had arrived.
        bytes = 0;
    }
    // A lost link passes through the caller's loop and ends the remaining attempts, so the guard
    // has to be told before the exception goes on.
    if (link_lost) {
        guard.download_incomplete(0, used, "link lost");
        std::rethrow_exception(link_lost);
    }
    if (bytes == 0 && used != 0) co_return false;
    // Reached only after a complete read, so the data, its length and its digest always describe
    // the same attempt.
    datadump = gzip->finish();
    gzip.reset();
    dump_bytes_ = bytes;
    dump_digest_ = digest.hex_digest();
    co_return true;
}

}  // namespace kelvo::kelvo3
