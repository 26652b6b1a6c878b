/*
 * Checks the two forms in which a row is reported, a JSON event and a plain log line, before and
 * after its fields are set, and the version taken out of an upgrade link. The JSON is compared as
 * dumped text, so the order of the keys is fixed as well as their values.
 */
#include "app/row_events.h"

#include "ui/kelvo_row.h"
#include "ui/qt_test_support.h"

namespace kelvo {
namespace {

class RowEventsTest : public testing::QtBusTest {};

TEST_F(RowEventsTest, ARowEventHoldsEveryFieldNullUntilKnown) {
    // The row is given a portid, yet its serial stays null until set_serial is called.
    KelvoRow row(Json{{"portid", "zqk2ABCDE"}, {"commport", "/dev/ttyUSB0"}});
    EXPECT_EQ(row_event(row).dump(),
              R"({"event":"row","port":"/dev/ttyUSB0","serial":null,"owner":null,"progress":0,)"
              R"("status":null,"data":"unknown"})");
    // Missing values differ by field: serial and owner become "-", while a null status leaves
    // nothing between its bars.
    EXPECT_EQ(RowLog::line(row), "ROW /dev/ttyUSB0 | - | - | 0% |  | data unknown");
    row.set_serial("zqk2ABCDE");
    row.set_username("Ana Ruiz");
    row.set_progress(42.5);
    row.set_status("Uploading");
    row.set_data("uploaded");
    EXPECT_EQ(row_event(row).dump(),
              R"({"event":"row","port":"/dev/ttyUSB0","serial":"zqk2ABCDE","owner":"Ana Ruiz",)"
              R"("progress":42.5,"status":"Uploading","data":"uploaded"})");
    EXPECT_EQ(RowLog::line(row),
              "ROW /dev/ttyUSB0 | zqk2ABCDE | Ana Ruiz | 42.5% | Uploading | data uploaded");
    EXPECT_EQ(row_gone_event("/dev/ttyUSB0").dump(),
              R"({"event":"row-gone","port":"/dev/ttyUSB0"})");
}

TEST(UpgradeVersionTest, TheVersionOfTheLinkText) {
    // The version is what stands between "(v" and ")", a trailing letter included. Without the
    // closing bracket the result is empty, not a partial "5.2".
    const std::vector<std::pair<QString, QString>> cases = {
        {"[u][ref=link]Click here to upgrade (v5.2.0)[/ref][/u]", "5.2.0"},
        {"[u][ref=link]Click here to upgrade (v5.2.0b)[/ref][/u]", "5.2.0b"},
        {"", ""},
        {"Click here to upgrade", ""},
        {"Click here to upgrade (v5.2", ""},
    };
    for (const auto& [text, version] : cases)
        EXPECT_EQ(upgrade_version(text), version) << text.toStdString();
}

}  // namespace
}  // namespace kelvo
