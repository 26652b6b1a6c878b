/*
 * Feeds a ClearanceGuard the facts of a sensor run, call by call, and checks whether it then lets
 * the sensor's memory be erased, with what reason, log line and message to the row. The order of
 * the calls is part of each case: an acknowledgement counts only after the store of the same key,
 * and a new download voids the upload before it. The later tests pass a DownloadContent with the
 * download, so a second guard can find through GlobalPickle what a first one left behind. The
 * queue network and GlobalPickle are shared by the whole process, so the tests that use them reset
 * them.
 */
#include "engine/clearance_guard.h"

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "../support/temp_folder.h"
#include "core/global_pickle.h"
#include "core/queue_network.h"
#include "engine/upload_ledger.h"

namespace kelvo {
namespace {

using ::testing::HasSubstr;

// One run of a state machine as the facts it records, and what the guard must decide.
struct RunFacts {
    const char* name;
    // Replayed on a new guard in exactly this order; swapping two calls can turn an allowed run
    // into a refused one.
    std::function<void(ClearanceGuard&)> facts;
    bool erase;
    // A part of the reason, not all of it; the same part must also appear in the line that erase
    // logs.
    std::string why;
};

// Must stay above the table: one row joins it into its expected reason while the table is
// initialized, and globals of one source file are initialized in the order of their definition.
const std::string key = "t3.42.2026_12_15_10-42-07.upload.gz";

// Rows (a) to (c) are the ways to an allowed erase; the rows after them each lack or spoil one
// step and must be refused.
const std::vector<RunFacts> runs{
    // (a) downloaded to its end, stored, acknowledged with 200
    {"complete download, stored, acknowledged 200",
     [](ClearanceGuard& g) {
         // The first number is what was received, the second what the sensor reported; 812 of 812
         // is a full download.
         g.download_complete(812, 812);
         g.upload_stored(key);
         g.upload_acknowledged(key, 200);
     },
     true, "acknowledged with code 200"},
    {"more than the sensor reported (it recorded meanwhile)",
     [](ClearanceGuard& g) {
         // 900 against a reported 812 passes, so the received count must reach the report, not
         // equal it.
         g.download_complete(900, 812);
         g.upload_stored(key);
         g.upload_acknowledged(key, 200);
     },
     true, "code 200"},
    {"upload failed once, then stored and acknowledged",
     [](ClearanceGuard& g) {
         g.download_complete(812, 812);
         // A failure is not final: the store that follows under the same key takes its place.
         g.upload_failed(key, "s3 upload failed");
         g.upload_stored(key);
         g.upload_acknowledged(key, 200);
     },
     true, "code 200"},
    // (b) nothing on the sensor, and the download found nothing
    {"sensor reported no data, download confirmed",
     [](ClearanceGuard& g) { g.download_complete(0, 0); }, true, "reported no data"},
    // (c) offline build
    {"offline build saved the whole file",
     [](ClearanceGuard& g) {
         g.download_complete(812, 812);
         // The two sizes are bytes written and bytes expected. With both at 20480 the file stands
         // in for an upload, and no store or acknowledgement is needed.
         g.saved_file("dumps/2026_12_15/1234.json", 20480, 20480);
     },
     true, "saved completely"},

    {"nothing happened in this run", [](ClearanceGuard&) {}, false, "no download in this run"},
    {"download cut short",
     [](ClearanceGuard& g) { g.download_incomplete(300, 812, "crc mismatch"); }, false,
     "did not reach its end (300 of 812): crc mismatch"},
    {"download cut short even though a later upload was acknowledged",
     [](ClearanceGuard& g) {
         // The cut download decides, although the two calls after it would complete an upload.
         g.download_incomplete(300, 812, "timeout");
         g.upload_stored(key);
         g.upload_acknowledged(key, 200);
     },
     false, "did not reach its end"},
    {"download ended short of what the sensor reported",
     [](ClearanceGuard& g) {
         // The download ended in the normal way, but 700 is below 812, so the guard has to compare
         // the counts itself.
         g.download_complete(700, 812);
         g.upload_stored(key);
         g.upload_acknowledged(key, 200);
     },
     false, "ended short (700 of 812)"},
    {"records rejected by their checks",
     [](ClearanceGuard& g) {
         // The third argument counts rejected records. Here 810 + 2 makes up the reported 812, and
         // the erase is still refused, with the rejected records named as the reason.
         g.download_complete(810, 812, 2);
         g.upload_stored(key);
         g.upload_acknowledged(key, 200);
     },
     false, "2 records of the download were rejected"},
    {"empty download but the sensor never said it was empty",
     [](ClearanceGuard& g) { g.download_complete(0, std::nullopt); }, false,
     "never reported that it is empty"},
    {"downloaded, not uploaded", [](ClearanceGuard& g) { g.download_complete(812, 812); }, false,
     "was not uploaded"},
    {"upload failed",
     [](ClearanceGuard& g) {
         g.download_complete(812, 812);
         g.upload_stored(key);
         // The reverse of the retry row above: a failure reported after the store counts, so the
         // latest outcome of the upload decides.
         g.upload_failed(key, "s3 upload failed");
     },
     false, "the upload failed: " + key + ": s3 upload failed"},
    {"stored but the server was never told",
     [](ClearanceGuard& g) {
         g.download_complete(812, 812);
         g.upload_stored(key);
     },
     false, "was not acknowledged"},
    {"server answered the notice with 500",
     [](ClearanceGuard& g) {
         g.download_complete(812, 812);
         g.upload_stored(key);
         // An answer from the server is not enough by itself; its code goes into the reason, and
         // 500 refuses.
         g.upload_acknowledged(key, 500);
     },
     false, "acknowledged with code 500"},
    {"acknowledged a different object",
     [](ClearanceGuard& g) {
         g.download_complete(812, 812);
         g.upload_stored(key);
         // This key differs from the stored one by one second (42-08 against 42-07), so the
         // acknowledgement belongs to another object and the stored one stays unacknowledged.
         g.upload_acknowledged("t3.42.2026_12_15_10-42-08.upload.gz", 200);
     },
     false, "was not acknowledged"},
    {"acknowledged before it was stored",
     [](ClearanceGuard& g) {
         g.download_complete(812, 812);
         // An acknowledgement that comes early is not kept for the store that follows it.
         g.upload_acknowledged(key, 200);
         g.upload_stored(key);
     },
     false, "was not acknowledged"},
    {"upload of an earlier download, then a new download",
     [](ClearanceGuard& g) {
         g.download_complete(812, 812);
         g.upload_stored(key);
         g.upload_acknowledged(key, 200);
         // The second download starts over: the reason is that it was not uploaded, even though
         // the first upload was acknowledged in full.
         g.download_complete(900, 900);
     },
     false, "was not uploaded"},
    {"sensor answered from its bootloader",
     [](ClearanceGuard& g) {
         // Outweighs the rest of the run, which would otherwise be allowed just like the first
         // row.
         g.started_in_bootloader();
         g.download_complete(812, 812);
         g.upload_stored(key);
         g.upload_acknowledged(key, 200);
     },
     false, "bootloader"},
    {"sensor in its bootloader reporting no data",
     [](ClearanceGuard& g) {
         // A report of 0 with 0 received allows the erase in an earlier row, but not when the
         // sensor answered from its bootloader.
         g.started_in_bootloader();
         g.download_complete(0, 0);
     },
     false, "bootloader"},
    {"offline build wrote part of the file",
     [](ClearanceGuard& g) {
         g.download_complete(812, 812);
         // 4096 of 20480 bytes is a partial file, so the full download before it does not help.
         g.saved_file("dumps/2026_12_15/1234.json", 4096, 20480);
     },
     false, "incomplete (4096 of 20480 bytes)"},
    {"offline build saved a cut download",
     [](ClearanceGuard& g) {
         g.download_incomplete(300, 812, "unplugged");
         // The file is whole at 9000 of 9000 bytes, but it holds a download that stopped at 300 of
         // 812.
         g.saved_file("dumps/2026_12_15/1234.json", 9000, 9000);
     },
     false, "did not reach its end"},
};

TEST(ClearanceGuardTest, DecidesEachRunOfTheTable) {
    for (const RunFacts& run : runs) {
        std::vector<std::string> infos, warnings;
        ClearanceGuard guard([&](const std::string& m) { infos.push_back(m); },
                             [&](const std::string& m) { warnings.push_back(m); });
        run.facts(guard);
        // Asking for the decision neither sends nor logs anything: the single log line counted
        // below comes from erase alone.
        const EraseDecision decision = guard.may_erase();
        EXPECT_EQ(decision.allowed, run.erase) << run.name << ": " << decision.reason;
        EXPECT_THAT(decision.reason, HasSubstr(run.why)) << run.name;
        // The row is never told "uploaded" where the erase is refused.
        if (guard.data_fact() == "uploaded") {
            // Holds in one direction only. An allowed run need not be "uploaded": an empty sensor
            // or a saved file allows the erase while the fact is still "kept".
            EXPECT_TRUE(run.erase) << run.name;
        }

        int sent = 0;
        // The callback stands for the erase command; counting its calls shows that a refusal
        // returns false without sending it.
        EXPECT_EQ(guard.erase("clear", [&] { ++sent; }), run.erase) << run.name;
        EXPECT_EQ(sent, run.erase ? 1 : 0) << run.name;
        EXPECT_EQ(guard.data_fact() == "erased", run.erase) << run.name;
        const auto& log = run.erase ? infos : warnings;
        // An assertion that ends the test, because log[0] is read next and would be out of range
        // on an empty log.
        ASSERT_EQ(log.size(), 1u) << run.name;
        EXPECT_THAT(log[0], HasSubstr("\"clear\"")) << run.name;
        EXPECT_THAT(log[0], HasSubstr(run.why)) << run.name;
        EXPECT_EQ((run.erase ? warnings : infos).size(), 0u) << run.name;
    }
}

TEST(ClearanceGuardTest, TheRowIsToldWhatTheSensorHoldsWhenItChanges) {
    struct Case {
        const char* name;
        std::function<void(ClearanceGuard&)> facts;
        // The facts in the order they were sent; a call that leaves the fact as it was adds no
        // entry.
        std::vector<std::string> told;
    };
    const std::vector<Case> cases{
        {"nothing downloaded yet", [](ClearanceGuard& g) { g.started_in_bootloader(); }, {}},
        {"uploaded, acknowledged, erased",
         [](ClearanceGuard& g) {
             g.download_complete(812, 812);
             // Neither sending nor storing tells the row anything; "uploaded" follows only from
             // the acknowledgement with 200.
             g.upload_sending(key);
             g.upload_stored(key);
             g.upload_acknowledged(key, 200);
             g.erase("go", [] {});
         },
         {"kept", "uploaded", "erased"}},
        {"stored, but the server refused the completion",
         [](ClearanceGuard& g) {
             g.download_complete(812, 812);
             g.upload_stored(key);
             g.upload_acknowledged(key, 500);
             // This erase is refused and adds no message, so the row stays at "kept".
             g.erase("go", [] {});
         },
         {"kept"}},
        {"the erase command failed on the way",
         [](ClearanceGuard& g) {
             g.download_complete(0, 0);
             try {
                 // The guard allows this erase, but the command throws, so "erased" must not be
                 // told. The error leaves erase and is caught here so that the messages can still
                 // be read.
                 g.erase("go", [] { throw std::runtime_error("no -ok-"); });
             } catch (const std::runtime_error&) {
             }
         },
         {"kept"}},
        {"saved to a file in an offline build is not an upload",
         [](ClearanceGuard& g) {
             g.download_complete(812, 812);
             g.saved_file("dumps/1234.json", 9000, 9000);
             // Allowed by the complete file, so the row goes from "kept" straight to "erased".
             g.erase("go", [] {});
         },
         {"kept", "erased"}},
        {"a second download after an erase",
         [](ClearanceGuard& g) {
             g.download_complete(0, 0);
             g.erase("go", [] {});
             // Even a download cut at 10 of 812 shows that the sensor holds data again, so
             // "erased" goes back to "kept".
             g.download_incomplete(10, 812, "unplugged");
         },
         {"kept", "erased", "kept"}},
    };
    for (const Case& c : cases) {
        // Each case gets a new network with an empty queue, made before the guard that writes to
        // it, so no message of the case before is counted.
        reset_qnet();
        qnet().newQueue("row_COM7");
        ClearanceGuard guard([](const std::string&) {}, [](const std::string&) {}, "row_COM7");
        c.facts(guard);
        std::vector<std::string> told;
        for (const Json& msg : qnet().gets("row_COM7")) {
            // A message without "fn" yields an empty string here and fails the assertion, before
            // its arguments are read.
            ASSERT_EQ(msg.value("fn", ""), "set_data") << c.name;
            told.push_back(msg["args"][0].get<std::string>());
        }
        EXPECT_EQ(told, c.told) << c.name;
    }
    reset_qnet();
}

TEST(ClearanceGuardTest, AFailingEraseCommandPassesItsErrorOn) {
    ClearanceGuard guard([](const std::string&) {}, [](const std::string&) {});
    // With 0 received and 0 reported the erase is allowed, so the command really runs and its
    // error is the one under test.
    guard.download_complete(0, 0);
    EXPECT_THROW(guard.erase("go", [] { throw std::runtime_error("no -ok-"); }),
                 std::runtime_error);
}

// Runs a guard without any download and one with an empty sensor through erase_async in the same
// coroutine, expecting false then true and one command sent.
TEST(ClearanceGuardTest, TheEventLoopFormSendsOnlyWhenAllowed) {
    std::vector<std::string> sent;
    ClearanceGuard refusing([](const std::string&) {}, [](const std::string&) {});
    ClearanceGuard allowing([](const std::string&) {}, [](const std::string&) {});
    allowing.download_complete(0, 0);
    asio::io_context context;
    std::vector<bool> results;
    // Started detached, so an error inside the coroutine is dropped and would show only as missing
    // entries in results.
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            for (ClearanceGuard* guard : {&refusing, &allowing}) {
                results.push_back(
                    co_await guard->erase_async("clear", [&]() -> asio::awaitable<void> {
                        sent.push_back("clear\n");
                        co_return;
                    }));
            }
        },
        asio::detached);
    // Returns once the coroutine has finished; until then the locals it holds by reference must
    // stay alive.
    context.run();
    EXPECT_EQ(results, (std::vector<bool>{false, true}));
    EXPECT_EQ(sent, std::vector<std::string>{"clear\n"});
}

// Runs of one sensor across plug-ins, each with a guard of its own, remembering acknowledged
// uploads in a key store of the test's own.
class RememberedUploadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testing::make_temp_folder("kelvo-ledger-");
        // A failed assertion in SetUp keeps the test body from running, so no test works without a
        // folder for its store.
        ASSERT_FALSE(dir_.empty());
        reset_GlobalPickle(dir_);
    }
    void TearDown() override {
        // The store is reset before its folder is deleted, the reverse of the order in SetUp.
        reset_GlobalPickle();
        std::filesystem::remove_all(dir_);
    }

    static ClearanceGuard quiet_guard() {
        return ClearanceGuard([](const std::string&) {}, [](const std::string&) {});
    }
    // A run that uploads and is acknowledged, then ends (unplugged) before its erase command.
    static void acknowledged_then_unplugged(const DownloadContent& content) {
        // This guard is gone when the function returns, so whatever a later guard knows of the
        // upload must come from the store.
        ClearanceGuard run = quiet_guard();
        run.download_complete(812, 812, 0, content);
        // Also checks that the store holds no matching upload yet; a record left by another case
        // would show up here.
        EXPECT_FALSE(run.uploaded_earlier());
        run.upload_sending(key);
        run.upload_stored(key);
        run.upload_acknowledged(key, 200);
    }

    std::filesystem::path dir_;
    // The sensor's name and the digest of its content; a later run must bring both unchanged for
    // the earlier upload to count.
    const DownloadContent data{"kelvo2:1234", UploadLedger::digest("the sensor's memory")};
};

TEST_F(RememberedUploadTest, TheSameDownloadAfterAnAcknowledgedUploadIsErasedWithoutASecondCopy) {
    acknowledged_then_unplugged(data);

    ClearanceGuard next = quiet_guard();
    // The only fact this run records; the permission to erase comes entirely from the earlier run.
    next.download_complete(812, 812, 0, data);
    ASSERT_TRUE(next.uploaded_earlier());
    EXPECT_EQ(next.uploaded_earlier()->key, key);
    EXPECT_EQ(next.uploaded_earlier()->stage, UploadStage::acknowledged);
    const EraseDecision decision = next.may_erase();
    EXPECT_TRUE(decision.allowed) << decision.reason;
    EXPECT_THAT(decision.reason, HasSubstr("earlier run"));
    int sent = 0;
    EXPECT_TRUE(next.erase("go", [&] { ++sent; }));
    EXPECT_EQ(sent, 1);

    // Erased: the same content again (it cannot be the same memory) is uploaded anew.
    ClearanceGuard after = quiet_guard();
    after.download_complete(812, 812, 0, data);
    // The successful erase made the store forget the upload. If it did not, new data with an equal
    // digest would be erased without being uploaded.
    EXPECT_FALSE(after.uploaded_earlier());
    EXPECT_FALSE(after.may_erase().allowed);
}

// Each case departs in one point from the run that is allowed above, and the erase command must
// not be sent.
TEST_F(RememberedUploadTest, NothingElseCountsAsUploadedEarlier) {
    struct Case {
        const char* name;
        std::function<void()> earlier;             // what the first run did
        std::function<void(ClearanceGuard&)> now;  // the next run's download
    };
    // The same sensor with another digest, and below another sensor with the same digest: a match
    // on one of the two is not enough.
    const DownloadContent grown{data.sensor, UploadLedger::digest("the sensor's memory, and more")};
    const DownloadContent other_sensor{"kelvo3:1234", data.digest};
    const std::vector<Case> cases{
        {"acknowledged with another code",
         [&] {
             ClearanceGuard run = quiet_guard();
             run.download_complete(812, 812, 0, data);
             run.upload_stored(key);
             // The object is stored, but 500 leaves no acknowledgement for the next run to build
             // on.
             run.upload_acknowledged(key, 500);
         },
         [&](ClearanceGuard& g) { g.download_complete(812, 812, 0, data); }},
        {"the memory grew since", [&] { acknowledged_then_unplugged(data); },
         [&](ClearanceGuard& g) { g.download_complete(900, 900, 0, grown); }},
        {"another sensor with the same content", [&] { acknowledged_then_unplugged(data); },
         [&](ClearanceGuard& g) { g.download_complete(812, 812, 0, other_sensor); }},
        {"the same content, but records rejected now", [&] { acknowledged_then_unplugged(data); },
         [&](ClearanceGuard& g) { g.download_complete(812, 812, 3, data); }},
        {"the same content, but short of what the sensor reports",
         [&] { acknowledged_then_unplugged(data); },
         [&](ClearanceGuard& g) { g.download_complete(812, 900, 0, data); }},
        {"the same content, answered from the bootloader",
         [&] { acknowledged_then_unplugged(data); },
         [&](ClearanceGuard& g) {
             g.started_in_bootloader();
             g.download_complete(812, 812, 0, data);
         }},
    };
    for (const Case& c : cases) {
        reset_GlobalPickle(dir_);
        // All cases use the same sensor and key, so the records are emptied each time; otherwise
        // an upload acknowledged in one case would be found in the next.
        GlobalPickle().set(UploadLedger::kStore, Json::object());
        c.earlier();
        ClearanceGuard next = quiet_guard();
        c.now(next);
        int sent = 0;
        EXPECT_FALSE(next.erase("go", [&] { ++sent; }))
            << c.name << ": " << next.may_erase().reason;
        EXPECT_EQ(sent, 0) << c.name;
    }
}

TEST_F(RememberedUploadTest, AnEraseCommandThatFailsKeepsTheUploadRemembered) {
    acknowledged_then_unplugged(data);
    ClearanceGuard next = quiet_guard();
    next.download_complete(812, 812, 0, data);
    // The command was allowed and tried, but threw. The record may be dropped only after a command
    // that succeeded, so that the next run can try again without a new upload.
    EXPECT_THROW(next.erase("go", [] { throw std::runtime_error("no -ok-"); }), std::runtime_error);

    ClearanceGuard again = quiet_guard();
    again.download_complete(812, 812, 0, data);
    ASSERT_TRUE(again.uploaded_earlier());
    EXPECT_EQ(again.uploaded_earlier()->key, key);
}

TEST_F(RememberedUploadTest, AnObjectStoredButNotAcknowledgedNeedsOnlyItsCompletionCall) {
    {
        ClearanceGuard run = quiet_guard();
        run.download_complete(812, 812, 0, data);
        run.upload_stored(key);  // unplugged before the completion call
    }
    ClearanceGuard next = quiet_guard();
    next.download_complete(812, 812, 0, data);
    ASSERT_TRUE(next.uploaded_earlier());
    EXPECT_EQ(next.uploaded_earlier()->key, key);
    EXPECT_EQ(next.uploaded_earlier()->stage, UploadStage::stored);
    // Not "was not uploaded": the store made by the earlier run counts for this one, and only the
    // acknowledgement is open.
    EXPECT_THAT(next.may_erase().reason, HasSubstr("was not acknowledged"));

    // A refusal with 503 does not close the matter: on the same guard a later 200 allows the
    // erase, with no second upload_stored.
    next.upload_acknowledged(key, 503);
    EXPECT_FALSE(next.may_erase().allowed);
    next.upload_acknowledged(key, 200);
    EXPECT_TRUE(next.may_erase().allowed) << next.may_erase().reason;

    // Acknowledged now: a further run with the same download goes straight to the erase.
    ClearanceGuard third = quiet_guard();
    third.download_complete(812, 812, 0, data);
    ASSERT_TRUE(third.uploaded_earlier());
    EXPECT_EQ(third.uploaded_earlier()->stage, UploadStage::acknowledged);
    EXPECT_TRUE(third.may_erase().allowed);
}

// The key is remembered from upload_sending on, before any answer, so a repeated PUT goes to the
// same key instead of leaving a second object.
TEST_F(RememberedUploadTest, AnUploadLeftWithoutS3sAnswerIsSentAgainUnderTheSameKey) {
    struct Case {
        const char* name;
        std::function<void(ClearanceGuard&)> ended;  // how the first run's upload ended
    };
    const std::vector<Case> cases{
        {"unplugged while the PUT was on its way", [](ClearanceGuard&) {}},
        {"the PUT failed (its answer lost)",
         [](ClearanceGuard& run) { run.upload_failed(key, "connection reset"); }},
    };
    for (const Case& c : cases) {
        // Adds the name of the case to each failure in this loop body, so the checks need not
        // print it themselves.
        SCOPED_TRACE(c.name);
        reset_GlobalPickle(dir_);
        GlobalPickle().set(UploadLedger::kStore, Json::object());
        {
            ClearanceGuard run = quiet_guard();
            run.download_complete(812, 812, 0, data);
            run.upload_sending(key);
            // Both endings must leave the same state behind: a key that was sent and never
            // confirmed.
            c.ended(run);
        }
        ClearanceGuard next = quiet_guard();
        next.download_complete(812, 812, 0, data);
        // Nothing is known to be in S3: uploaded again, and nothing is erased before that.
        EXPECT_FALSE(next.uploaded_earlier());
        // Kept apart from uploaded_earlier, which would let the caller skip the upload; this one
        // only says which key to use again.
        EXPECT_EQ(next.unanswered_upload_key(), std::optional<std::string>(key));
        EXPECT_THAT(next.may_erase().reason, HasSubstr("was not uploaded"));
        next.upload_sending(key);
        next.upload_stored(key);
        // The repeated upload takes the full path: stored is still not enough until the 200 below.
        EXPECT_FALSE(next.may_erase().allowed);
        next.upload_acknowledged(key, 200);
        EXPECT_TRUE(next.may_erase().allowed) << next.may_erase().reason;

        // Another content of the sensor is never sent under that key.
        ClearanceGuard grown = quiet_guard();
        grown.download_complete(900, 900, 0,
                                DownloadContent{data.sensor, UploadLedger::digest("more")});
        EXPECT_FALSE(grown.unanswered_upload_key());
    }
}

TEST_F(RememberedUploadTest, AnEarlierObjectTheServerRefusesIsUploadedAnewNextTime) {
    {
        ClearanceGuard run = quiet_guard();
        run.download_complete(812, 812, 0, data);
        run.upload_stored(key);
    }
    {
        ClearanceGuard next = quiet_guard();
        next.download_complete(812, 812, 0, data);
        ASSERT_TRUE(next.uploaded_earlier());
        next.upload_acknowledged(key, 503);  // passing trouble: the object stays remembered
    }
    ClearanceGuard third = quiet_guard();
    third.download_complete(812, 812, 0, data);
    ASSERT_TRUE(third.uploaded_earlier());
    // Unlike the 503 before, 404 makes the store drop the object, so the fourth run finds nothing
    // and has to upload again.
    third.upload_acknowledged(key, 404);
    EXPECT_FALSE(third.may_erase().allowed);

    ClearanceGuard fourth = quiet_guard();
    fourth.download_complete(812, 812, 0, data);
    EXPECT_FALSE(fourth.uploaded_earlier());
}

}  // namespace
}  // namespace kelvo
