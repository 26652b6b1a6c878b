// Firmware and assistance data (MGA).
#include "devices/kelvo3/fsm_reader.h"

#include "cloud/codec.h"
#include "cloud/server_request.h"
#include "cloud/stats_server.h"
#include "core/build_config.h"
#include "core/utc_time.h"
#include "devices/kelvo3/block_transfer.h"
#include "devices/kelvo3/state_helpers.h"
#include "devices/shared/upload_road.h"
#include "engine/event_loop.h"
#include "engine/state_rows.h"
#include "firmware/firmware_store.h"
#include "serial/serial_context.h"
#include "serial/system_port.h"

namespace kelvo::kelvo3 {

// Compares the sensor's firmware id with the server's and, when they differ, downloads the image,
// checks it and sends it in acknowledged frames. It returns "next" when there is nothing to do,
// the image is refused or the transfer breaks off, "unplugged" when the port goes away during the
// final wait, and "exit" after a finished update. An unreachable server throws instead.
asio::awaitable<Edge> FsmReader::_checkupdatefirmware() {
    if (buildconfig().disablenetwork || buildconfig().disablefirmwareupdate) co_return "next";
    const Json devfwid = dev().value("fwid", Json());
    const Json srvfwid = srv().value("fwid", Json());
    // A server answer without an id means no update, whatever the sensor reports. The comparison
    // is on JSON values, so the number 12 and the string "12" count as different.
    if (srvfwid.is_null() || devfwid == srvfwid) co_return "next";
    info("FIRMWARE MISMATCH " + devfwid.dump() + " " + srvfwid.dump());
    co_await row.set_flashid_en(false);
    co_await row.set_status(std::string("Downloading firmware"));
    // dump() on a JSON string would keep its quotation marks and spoil the request, so a string is
    // taken bare; a number such as 12 becomes "12".
    const std::string fwid = srvfwid.is_string() ? srvfwid.get<std::string>() : srvfwid.dump();
    info(statsserver_baseurl() + statspath::firmware_s3download + "?firmware=" + fwid +
         "&type=partition");
    const RequestResult image =
        StatsServer(statsserver_baseurl(), &logger).firmware_partition(fwid);
    // The row gets its text first, because the throw leaves the state at once.
    if (image.code != 200) {
        co_await show_server_unreachable();
        throw StateFailed("Could not reach server");
    }
    if (const auto why = implausible_firmware(FirmwareKind::partition, image.content)) {
        // Nothing goes to the sensor, not even "otastart": it keeps its firmware. Fetched
        // again the image would be refused again, so the run goes on.
        error("firmware " + fwid + " refused (" + std::to_string(image.content.size()) +
              " bytes): " + *why);
        const std::string status = "Firmware refused: " + *why;
        co_await row.set_status(status);
        co_await async_sleep_seconds(kRefusedFirmwarePause);
        co_return "next";
    }
    co_await row.set_status(std::string("Updating firmware"));
    info("otastart");
    // Blocks follow the acknowledgement: a stray or empty line taken for it would make the
    // real one be read as the first block's answer.
    co_await pingpong_oneline("otastart\n", "ackotastart", 3.0, false, ReplyMatch::whole);
    info("ackotastart");
    // Frames are built before the link is taken, so ser_lock is not held during that work.
    const auto frames = ota_frames(image.content);
    TransferOutcome outcome;
    std::optional<long> logged;
    // One hold of the link covers all the frames and "otadone", so a row press that needs the link
    // cannot put its own command between them.
    co_await with_link([&](LinkIo& link) -> asio::awaitable<void> {
        outcome = co_await send_frames(
            link, frames, kBlockAckTimeout,
            [&](const TransferFrame& frame) -> asio::awaitable<void> {
                // Integer division rounds down: offset 10000 of 200000 bytes gives 5. Several
                // frames can share one percentage, so logged remembers the last one written and
                // each multiple of five is logged once; being empty at first, it lets 0% through.
                const long percent = static_cast<long>(100 * frame.offset / image.content.size());
                if (percent % 5 == 0 && logged != percent) {
                    info("prog " + std::to_string(percent) + "%");
                    logged = percent;
                }
                row.now().set_progress(static_cast<double>(percent));
                co_return;
            });
        // "otadone" is sent only after a complete transfer; otherwise the link is given back
        // without it.
        if (!outcome.complete) co_return;
        info("otadone");
        link.write("otadone\n");
        co_await link.drain();
    });
    if (!outcome.complete) {
        // A present ack_crc means the sensor answered with a different CRC, and then calc_crc must
        // be set too, since it is dereferenced here. An absent one means no answer came in time.
        error(outcome.ack_crc ? "ERR CRC calc_crc:" + std::to_string(*outcome.calc_crc) +
                                    " ack_crc:" + std::to_string(*outcome.ack_crc)
                              : std::string("ERR no acknowledgement in time, update abandoned"));
        co_return "next";
    }
    info("waiting for reboot");
    // Five one-second steps instead of one long sleep, so that pulling the sensor out is noticed
    // within about a second.
    for (int i = 0; i < 5; ++i) {
        if (!isstillpluggedin()) co_return "unplugged";
        co_await async_sleep_seconds(1.0);
    }
    co_return "exit";
}

// Sends GPS assistance data when both sides ask for it. The data is fetched before "mgastart", so
// a failed download leaves the sensor untouched, and a broken transfer ends in "next" so that the
// run continues.
asio::awaitable<Edge> FsmReader::_mga() {
    if (buildconfig().disablenetwork) co_return "next";
    const Json devmga = dev().value("domga", Json());
    const Json srvmga = srv().value("domga", Json());
    // Both flags must equal 1. A missing flag reads as null, which differs from 1, and so skips
    // the step.
    if (devmga != 1 || srvmga != 1) {
        info("SKIPPING MGA, dev.domga:" + devmga.dump() + " srv.domga:" + srvmga.dump());
        co_return "next";
    }
    const std::optional<std::string> data = fetch_mga();
    if (!data || data->empty()) co_return "next";
    co_await row.set_status(std::string("Updating GPS almanac"));
    info("mgastart");
    // The acknowledgement must match whole, for the same reason as with "otastart": frames follow
    // it, and their answers must not be confused with it.
    co_await pingpong_oneline("mgastart\n", "ackmgastart", 3.0, false, ReplyMatch::whole);
    info("ackmgastart");
    const TransferOutcome outcome = co_await send_mga(*data);
    // After a broken transfer "mgadone" is not sent.
    if (!outcome.complete) {
        error(outcome.ack_crc ? "ERR CRC calc_crc:" + std::to_string(*outcome.calc_crc) +
                                    " ack_crc:" + std::to_string(*outcome.ack_crc)
                              : std::string("ERR no acknowledgement in time, MGA abandoned"));
        co_return "next";
    }
    co_await pingpong_oneline("mgadone\n", "ackmgadone", 3.0);
    co_await row.set_progress(100);
    info("MGA DONE");
    co_return "next";
}

// A plain function, not a coroutine, so it cannot await the row and goes through row.now().
// Missing credentials, a failed download and damaged data all give nullopt, and the caller treats
// them alike.
std::optional<std::string> FsmReader::fetch_mga() {
    const Json& s3 = s3_credentials;
    if (!s3.value("bucket", Json()).is_string() || !s3.value("accesskey", Json()).is_string()) {
        info("SKIPPING MGA, no credentials in this run");
        return std::nullopt;
    }
    row.now().set_flashid_en(false);
    row.now().set_status(std::string("Fetching GPS almanac"));
    std::string packed;
    std::string data;
    try {
        S3DownloadArgs args;
        args.bucket_name = s3["bucket"].get<std::string>();
        args.key_name = "mga_ano.ubx.z";
        args.aws_key = s3["accesskey"].get<std::string>();
        args.aws_secret = s3["secretkey"].get<std::string>();
        if (s3["region"].is_string()) args.aws_region = s3["region"].get<std::string>();
        args.s3_resource = s3_resource;
        packed = s3download(args).str();
        info("GOT mga_ano.ubx.z: " + std::to_string(packed.size()) + "B");
        // A damaged object would fail the same way on every fetch: the run goes on without.
        data = zlib_decompress(packed);
    } catch (const std::exception& e) {
        warn(std::string("MGA download failed: ") + e.what());
        return std::nullopt;
    }
    info("defalted mga_ano.ubx: " + std::to_string(data.size()) + "B");
    return data;
}

// Holds the link for all the frames and lets it go before returning; the caller then sends
// "mgadone" in an exchange of its own. An incomplete outcome is returned, not thrown, so the
// caller must check it.
asio::awaitable<TransferOutcome> FsmReader::send_mga(const std::string& data) {
    const auto frames = mga_frames(data);
    TransferOutcome outcome;
    co_await with_link([&](LinkIo& link) -> asio::awaitable<void> {
        outcome = co_await send_frames(
            link, frames, kBlockAckTimeout,
            [&](const TransferFrame& frame) -> asio::awaitable<void> {
                // The 100.0 makes this a floating-point division, so fractions survive: 512 of
                // 4096 bytes gives 12.5.
                const double percent = 100.0 * frame.offset / data.size();
                info("prog " + std::to_string(percent));
                debug("MGA " + std::to_string(frame.offset) + " of " + std::to_string(data.size()));
                row.now().set_progress(percent);
                co_return;
            });
    });
    co_return outcome;
}

}  // namespace kelvo::kelvo3
