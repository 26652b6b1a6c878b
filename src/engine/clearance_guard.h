#pragma once
// The clearance guard: the one gate that every erase command of every sensor generation
// ("go", "clear") passes. A sensor's memory holds data that exists nowhere else; it may be
// erased only when everything it held is safe.
//
// A state machine records facts as its run establishes them, and sends its erase command only
// through erase(), which sends it when, in this run,
//   (a) a download reached its proper end with nothing rejected and short of nothing the
//       sensor reported, and the upload of that download was stored and then acknowledged by
//       the stats server with code 200 (same object key), or
//   (b) the sensor reported no data and the download confirmed it (it ended properly with
//       nothing), or
//   (c) an offline build saved that download to a file, the file holds all of it and is
//       durably on disk (saved_file is told only after the durable write succeeded), or
//   (d) exactly that download (same sensor, same content) was uploaded and acknowledged in an
//       earlier run that ended before its erase command: its object is in S3 already, so the
//       state machine skips the upload (uploaded_earlier()) and a second copy is not made.
//       Stored in an earlier run but not acknowledged: the object counts as stored in this
//       run, and the completion call for it is what is missing. Sent in an earlier run without
//       S3's answer: nothing counts, but the upload goes out under the same key again.
// Anything else refuses the erase and logs why: no download in this run, a failed or cut
// download, records rejected, an upload that failed or was never acknowledged, a sensor that
// answered from its bootloader at any point of the run.
//
// One guard per state machine object (its facts are those of one run). A new download
// replaces the facts of an earlier one, including its upload and saved file.
//
// Being the one place that knows what is safe, the guard also tells the sensor's row what its
// memory holds, as the call {"fn": "set_data", "args": [what]} in the row queue, whenever that
// changes: "kept" once a download was tried (the sensor holds data that is not known to be safe
// elsewhere, or nothing, or a part), "uploaded" once everything it held is in S3 and
// acknowledged, "erased" once the erase command went out. Never more than the facts back:
// before any download the row is sent nothing (it shows "unknown").
//
//   guard.download_complete(records, expected, 0, content);   // in the download state
//   guard.upload_sending(key);                      // before the PUT
//   guard.upload_stored(key);                       // S3 took the object
//   guard.upload_acknowledged(key, result.code);    // upload-complete notice answered
//   guard.erase("go", [&] { ser.pingpong("go\n", ...); });
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "engine/upload_ledger.h"

namespace kelvo {

struct EraseDecision {
    bool allowed = false;
    // Why: the rule that allows, or the first reason that refuses.
    std::string reason;
};

class ClearanceGuard {
  public:
    using Log = std::function<void(const std::string&)>;

    // info and warn receive the guard's log lines (allowed erases at info, refusals at
    // warning); empty: a Logger named "ClearanceGuard". rowqname: the sensor's row queue, where
    // what the sensor holds is reported; empty: reported nowhere.
    explicit ClearanceGuard(Log info = {}, Log warn = {}, std::string rowqname = {});

    // The sensor answered from its bootloader (sticky for the run).
    void started_in_bootloader();

    // The download reached the sensor's end of data. received and expected count the same
    // unit (records, sentences or bytes); expected is what the sensor reported before the
    // download (none: not reported). rejected counts the records or sentences that failed
    // their checks and were left out. With content, the upload of this download is
    // remembered until the erase command is sent, and one from an earlier run is recognised.
    void download_complete(std::uint64_t received, std::optional<std::uint64_t> expected,
                           std::uint64_t rejected = 0,
                           std::optional<DownloadContent> content = std::nullopt);
    // The download failed or was cut short.
    void download_incomplete(std::uint64_t received, std::optional<std::uint64_t> expected,
                             const std::string& why);

    // The upload of the current download under key is about to be sent to S3.
    void upload_sending(const std::string& key);
    // S3 confirmed the whole upload of the current download under key.
    void upload_stored(const std::string& key);
    // The upload failed (S3 or server); earlier upload facts of this download are dropped.
    void upload_failed(const std::string& key, const std::string& why);
    // key holds another object than this download: the upload goes out under a new name, and
    // an earlier run's unanswered send under key no longer stands for it.
    void upload_name_taken(const std::string& key);
    // The stats server answered the upload-complete notice for key with code.
    void upload_acknowledged(const std::string& key, int code);

    // An offline build wrote the current download to path and the write is durable (call it
    // only once write_file_durably has returned): written of expected records.
    void saved_file(const std::string& path, std::uint64_t written, std::uint64_t expected);

    // The object in S3 that holds exactly the current download from an earlier run; the
    // upload is then skipped (and, acknowledged, the completion call too).
    std::optional<EarlierUpload> uploaded_earlier() const;
    // The key an earlier run sent exactly the current download under without S3's answer (the
    // object may have been stored all the same): the upload is sent under it again, so that
    // one object holds the download, not two.
    std::optional<std::string> unanswered_upload_key() const;

    // The digest of the current complete download's content; none without one.
    std::optional<std::string> download_digest() const;

    EraseDecision may_erase() const;

    // What the sensor holds by the facts so far: "kept", "uploaded", "erased"; none before
    // any download.
    std::optional<std::string> data_fact() const;

    // Sends the erase command through send when may_erase() allows it; logs the decision.
    // Returns whether send ran. Errors of send pass on. Once send returns, the sensor's
    // remembered upload is forgotten.
    bool erase(const std::string& command, const std::function<void()>& send) const;
    asio::awaitable<bool> erase_async(std::string command,
                                      std::function<asio::awaitable<void>()> send) const;

  private:
    bool decide_and_log(const std::string& command) const;
    // The earlier run's upload of exactly the current (complete) download, at any stage.
    std::optional<EarlierUpload> earlier_upload() const;
    void remember(const std::string& key, UploadStage stage) const;
    void forget_remembered() const;
    // Sends data_fact() to the row when it differs from the last one sent.
    void report_data() const;

    Log info_;
    Log warn_;
    std::string rowqname_;
    mutable bool erased_ = false;
    mutable std::optional<std::string> reported_;

    bool bootloader_ = false;
    struct Download {
        bool complete = false;
        std::uint64_t received = 0;
        std::optional<std::uint64_t> expected;
        std::uint64_t rejected = 0;
        std::string why;
        std::optional<DownloadContent> content;
        std::optional<EarlierUpload> earlier;
    };
    std::optional<Download> download_;
    std::optional<std::string> stored_key_;
    std::optional<std::string> failed_upload_;
    std::optional<std::pair<std::string, int>> acknowledged_;
    struct Saved {
        std::string path;
        std::uint64_t written = 0;
        std::uint64_t expected = 0;
    };
    std::optional<Saved> saved_;
};

}  // namespace kelvo
