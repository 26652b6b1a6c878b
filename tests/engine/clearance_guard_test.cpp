#include "engine/clearance_guard.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace kelvo {
namespace {

using ::testing::HasSubstr;

// One run of a state machine as the facts it records, and what the guard must decide.
struct RunFacts {
    const char* name;
    std::function<void(ClearanceGuard&)> facts;
    bool erase;
    std::string why;
};

const std::string key = "t3.42.2026_12_15_10-42-07.upload.gz";

const std::vector<RunFacts> runs{
    // (a) downloaded to its end, stored, acknowledged with 200
    {"complete download, stored, acknowledged 200",
     [](ClearanceGuard& g) {
         g.download_complete(812, 812);
         g.upload_stored(key);
         g.upload_acknowledged(key, 200);
     },
     true, "acknowledged with code 200"},
    {"more than the sensor reported (it recorded meanwhile)",
     [](ClearanceGuard& g) {
         g.download_complete(900, 812);
         g.upload_stored(key);
         g.upload_acknowledged(key, 200);
     },
     true, "code 200"},
    {"upload failed once, then stored and acknowledged",
     [](ClearanceGuard& g) {
         g.download_complete(812, 812);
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
         g.saved_file("dumps/2026_12_15/1234.json", 20480, 20480);
     },
     true, "saved completely"},

    {"nothing happened in this run", [](ClearanceGuard&) {}, false, "no download in this run"},
    {"download cut short",
     [](ClearanceGuard& g) { g.download_incomplete(300, 812, "crc mismatch"); }, false,
     "did not reach its end (300 of 812): crc mismatch"},
    {"download cut short even though a later upload was acknowledged",
     [](ClearanceGuard& g) {
         g.download_incomplete(300, 812, "timeout");
         g.upload_stored(key);
         g.upload_acknowledged(key, 200);
     },
     false, "did not reach its end"},
    {"download ended short of what the sensor reported",
     [](ClearanceGuard& g) {
         g.download_complete(700, 812);
         g.upload_stored(key);
         g.upload_acknowledged(key, 200);
     },
     false, "ended short (700 of 812)"},
    {"records rejected by their checks",
     [](ClearanceGuard& g) {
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
         g.upload_acknowledged(key, 500);
     },
     false, "acknowledged with code 500"},
    {"acknowledged a different object",
     [](ClearanceGuard& g) {
         g.download_complete(812, 812);
         g.upload_stored(key);
         g.upload_acknowledged("t3.42.2026_12_15_10-42-08.upload.gz", 200);
     },
     false, "was not acknowledged"},
    {"acknowledged before it was stored",
     [](ClearanceGuard& g) {
         g.download_complete(812, 812);
         g.upload_acknowledged(key, 200);
         g.upload_stored(key);
     },
     false, "was not acknowledged"},
    {"upload of an earlier download, then a new download",
     [](ClearanceGuard& g) {
         g.download_complete(812, 812);
         g.upload_stored(key);
         g.upload_acknowledged(key, 200);
         g.download_complete(900, 900);
     },
     false, "was not uploaded"},
    {"sensor answered from its bootloader",
     [](ClearanceGuard& g) {
         g.started_in_bootloader();
         g.download_complete(812, 812);
         g.upload_stored(key);
         g.upload_acknowledged(key, 200);
     },
     false, "bootloader"},
    {"sensor in its bootloader reporting no data",
     [](ClearanceGuard& g) {
         g.started_in_bootloader();
         g.download_complete(0, 0);
     },
     false, "bootloader"},
    {"offline build wrote part of the file",
     [](ClearanceGuard& g) {
         g.download_complete(812, 812);
         g.saved_file("dumps/2026_12_15/1234.json", 4096, 20480);
     },
     false, "incomplete (4096 of 20480 bytes)"},
    {"offline build saved a cut download",
     [](ClearanceGuard& g) {
         g.download_incomplete(300, 812, "unplugged");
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
        const EraseDecision decision = guard.may_erase();
        EXPECT_EQ(decision.allowed, run.erase) << run.name << ": " << decision.reason;
        EXPECT_THAT(decision.reason, HasSubstr(run.why)) << run.name;

        int sent = 0;
        EXPECT_EQ(guard.erase("clear", [&] { ++sent; }), run.erase) << run.name;
        EXPECT_EQ(sent, run.erase ? 1 : 0) << run.name;
        const auto& log = run.erase ? infos : warnings;
        ASSERT_EQ(log.size(), 1u) << run.name;
        EXPECT_THAT(log[0], HasSubstr("\"clear\"")) << run.name;
        EXPECT_THAT(log[0], HasSubstr(run.why)) << run.name;
        EXPECT_EQ((run.erase ? warnings : infos).size(), 0u) << run.name;
    }
}

TEST(ClearanceGuardTest, AFailingEraseCommandPassesItsErrorOn) {
    ClearanceGuard guard([](const std::string&) {}, [](const std::string&) {});
    guard.download_complete(0, 0);
    EXPECT_THROW(guard.erase("go", [] { throw std::runtime_error("no -ok-"); }),
                 std::runtime_error);
}

TEST(ClearanceGuardTest, TheEventLoopFormSendsOnlyWhenAllowed) {
    std::vector<std::string> sent;
    ClearanceGuard refusing([](const std::string&) {}, [](const std::string&) {});
    ClearanceGuard allowing([](const std::string&) {}, [](const std::string&) {});
    allowing.download_complete(0, 0);
    asio::io_context context;
    std::vector<bool> results;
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
    context.run();
    EXPECT_EQ(results, (std::vector<bool>{false, true}));
    EXPECT_EQ(sent, std::vector<std::string>{"clear\n"});
}

}  // namespace
}  // namespace kelvo
