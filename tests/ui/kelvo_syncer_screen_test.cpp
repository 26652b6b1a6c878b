#include "ui/kelvo_syncer_screen.h"

#include "qt_test_support.h"

namespace kelvo {
namespace {

Json sensor(const std::string& port) {
    return Json{{"portid", port}, {"commport", port}, {"vid", 1027}, {"pid", 24577}};
}

class KelvoSyncerScreenTest : public testing::QtBusTest {
  protected:
    void SetUp() override {
        QtBusTest::SetUp();
        qnet().newQueue("mainapp");
        screen = std::make_unique<KelvoSyncerScreen>();
        screen->set_url_opener([this](const QString& url) { opened.append(url); });
    }
    void TearDown() override {
        screen.reset();
        QtBusTest::TearDown();
    }
    void send(const Json& msg) {
        qnet().put("kelvosyncerscreen", msg);
        frame();
    }
    QStringList portnames() const {
        QStringList out;
        for (const auto* row : screen->rowlist().rows()) out.append(row->portname());
        return out;
    }

    std::unique_ptr<KelvoSyncerScreen> screen;
    QStringList opened;
};

TEST_F(KelvoSyncerScreenTest, FirstSensorRemovesTheNoticeAndAddsARow) {
    EXPECT_FALSE(screen->didremovenextstepnotifyrow());
    send({{"kelvosensors", {{"ttyV0", sensor("ttyV0")}}}});
    EXPECT_TRUE(screen->didremovenextstepnotifyrow());
    EXPECT_EQ(portnames(), QStringList{"ttyV0"});
    EXPECT_DOUBLE_EQ(screen->scrollbox_height(), 25);
    ASSERT_NE(screen->row("ttyV0"), nullptr);
    EXPECT_TRUE(qnet().hasQueue("row_ttyV0"));

    // Rows that only go leave the list's height as it was; the notice stays gone.
    send({{"kelvosensors", Json::object()}});
    EXPECT_TRUE(portnames().isEmpty());
    EXPECT_DOUBLE_EQ(screen->scrollbox_height(), 25);
    EXPECT_TRUE(screen->didremovenextstepnotifyrow());
}

TEST_F(KelvoSyncerScreenTest, EmptyFirstMapKeepsTheNotice) {
    send({{"kelvosensors", Json::object()}});
    EXPECT_FALSE(screen->didremovenextstepnotifyrow());
}

TEST_F(KelvoSyncerScreenTest, RowsFollowTheMapsEnteringAndExiting) {
    send({{"kelvosensors", {{"COM10", sensor("COM10")}, {"COM3", sensor("COM3")}}}});
    EXPECT_EQ(portnames(), (QStringList{"COM10", "COM3"}));
    EXPECT_DOUBLE_EQ(screen->scrollbox_height(), 50);
    KelvoRow* kept = screen->row("COM3");
    kept->set_status(Json("Ready"));

    send({{"kelvosensors",
           {{"COM3", sensor("COM3")}, {"COM4", sensor("COM4")}, {"COM5", sensor("COM5")}}}});
    EXPECT_EQ(portnames(), (QStringList{"COM3", "COM4", "COM5"}));
    EXPECT_EQ(screen->row("COM3"), kept);
    EXPECT_EQ(kept->status(), "Ready");
    EXPECT_DOUBLE_EQ(screen->scrollbox_height(), 75);
    EXPECT_EQ(screen->row("COM10"), nullptr);
}

TEST_F(KelvoSyncerScreenTest, ASensorBackOnAnotherPortGetsTheRowOfThatPort) {
    send({{"kelvosensors", {{"FT1", sensor("ttyUSB0")}}}});
    ASSERT_NE(screen->row("FT1"), nullptr);
    screen->row("FT1")->set_status(Json("Device Unplugged."));
    send({{"kelvosensors", {{"FT1", sensor("ttyUSB1")}}}});
    EXPECT_EQ(portnames(), QStringList{"ttyUSB1"});
    qnet().put("row_ttyUSB1", make_call("set_status", Json::array({"Syncing"})));
    frame();
    EXPECT_EQ(screen->row("FT1")->status(), "Syncing");
}

TEST_F(KelvoSyncerScreenTest, RowCallsReachTheRowOfTheirPortOnly) {
    send({{"kelvosensors", {{"ttyV0", sensor("ttyV0")}, {"ttyV1", sensor("ttyV1")}}}});
    qnet().put("row_ttyV1", make_call("set_status", Json::array({"Download"})));
    qnet().put("row_ttyV9",
               make_call("set_status", Json::array({"nobody"})));  // no such row: dropped
    frame();
    EXPECT_EQ(screen->row("ttyV0")->status(), "");
    EXPECT_EQ(screen->row("ttyV1")->status(), "Download");
}

TEST_F(KelvoSyncerScreenTest, ANewRowForAPortStartsWithAnEmptyQueue) {
    send({{"kelvosensors", {{"ttyV0", sensor("ttyV0")}}}});
    send({{"kelvosensors", Json::object()}});
    qnet().put("row_ttyV0", make_call("set_status", Json::array({"stale"})));
    send({{"kelvosensors", {{"ttyV0", sensor("ttyV0")}}}});
    frame();
    EXPECT_EQ(screen->row("ttyV0")->status(), "");
}

// The spinners' clock runs only while some row's spinner turns, whichever of its two, and
// stops when the last turning row stops or goes; each step turns every spinner together.
TEST_F(KelvoSyncerScreenTest, TheSpinnerClockRunsOnlyWhileASpinnerTurns) {
    SpinnerClock* clock = screen->spinner_clock();
    send({{"kelvosensors", {{"ttyV0", sensor("ttyV0")}, {"ttyV1", sensor("ttyV1")}}}});
    EXPECT_FALSE(clock->running()) << "rows at rest";

    const auto call = [&](const char* port, const char* fn, bool on) {
        qnet().put(std::string("row_") + port, make_call(fn, Json::array({on})));
        frame();
    };
    call("ttyV0", "set_status_spinner", true);
    EXPECT_TRUE(clock->running());
    call("ttyV1", "set_hr_status", true);
    call("ttyV1", "set_hr_spinner", true);
    call("ttyV0", "set_status_spinner", false);
    EXPECT_TRUE(clock->running()) << "the other row's heart-rate spinner still turns";
    call("ttyV1", "set_hr_spinner", false);
    EXPECT_FALSE(clock->running());

    const double before = clock->angle();
    clock->step();
    EXPECT_DOUBLE_EQ(clock->angle(), before - 360.0 / SpinnerClock::steps_per_turn);

    call("ttyV1", "set_status_spinner", true);
    ASSERT_TRUE(clock->running());
    send({{"kelvosensors", {{"ttyV0", sensor("ttyV0")}}}});
    EXPECT_FALSE(clock->running()) << "the turning row went";
}

TEST_F(KelvoSyncerScreenTest, UpgradeLinkOpensThePageOncePerPress) {
    send({{"kelvosync_upgrade_version", "5.2.0"}});
    send({{"kelvosync_upgrade_version", "5.2.0"}});
    EXPECT_EQ(screen->upgrade_text(), "[u][ref=link]Click here to upgrade (v5.2.0)[/ref][/u]");
    screen->on_upgrade_press();
    EXPECT_EQ(opened, QStringList{QString::fromStdString(buildconfig().upgradeurl)});
}

TEST_F(KelvoSyncerScreenTest, EmptyUpgradeVersionRemovesTheLink) {
    send({{"kelvosync_upgrade_version", "5.2.0"}});
    send({{"kelvosync_upgrade_version", ""}});
    EXPECT_EQ(screen->upgrade_text(), "");
    EXPECT_EQ(screen->upgrade_html(), "");
}

TEST_F(KelvoSyncerScreenTest, UpgradeVersionWithMarkupShowsAsText) {
    send({{"kelvosync_upgrade_version", "6[/ref][ref=evil]<b>&x</b>"}});
    const QString html = screen->upgrade_html();
    EXPECT_EQ(html.count("<a "), 1) << html.toStdString();
    EXPECT_FALSE(html.contains("evil\"")) << html.toStdString();
    EXPECT_FALSE(html.contains("<b>")) << html.toStdString();
    EXPECT_TRUE(html.contains("(v6[/ref][ref=evil]&lt;b&gt;&amp;x&lt;/b&gt;)"))
        << html.toStdString();
}

TEST_F(KelvoSyncerScreenTest, NotifyPopupDismissalStopsTheApplication) {
    send({{"notifypopup", "show"},
          {"notifytitle", "Duplicate KelvoSync"},
          {"notifybuttontext", "Exit"}});
    ASSERT_EQ(screen->popups().size(), 1);
    auto* popup = qobject_cast<NotifyPopup*>(screen->popups().first());
    EXPECT_EQ(popup->title(), "Duplicate KelvoSync");
    EXPECT_EQ(popup->buttontext(), "Exit");
    EXPECT_TRUE(taken("mainapp").empty());
    popup->dismiss();
    popup->dismiss();
    EXPECT_EQ(taken("mainapp"), (std::vector<Json>{{{"kill", "kill"}}}));
    EXPECT_TRUE(screen->popups().isEmpty());
}

TEST_F(KelvoSyncerScreenTest, LoadingOverlayShowsOnceWithTheLatestText) {
    send({{"loadingoverlay", "show"}, {"loadingoverlaystatus", "Updating firmware"}});
    LoadingOverlay* first = screen->loadingoverlay();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->spinning());
    send({{"loadingoverlay", "show"}, {"loadingoverlaystatus", "Almost done"}});
    EXPECT_EQ(screen->loadingoverlay(), first);
    EXPECT_EQ(first->status(), "Almost done");
    send({{"loadingoverlay", "dismiss"}});
    EXPECT_EQ(screen->loadingoverlay(), nullptr);
    send({{"loadingoverlay", "dismiss"}});
    EXPECT_EQ(screen->loadingoverlay(), nullptr);
}

TEST_F(KelvoSyncerScreenTest, UnknownKeysAndBadValuesAreIgnored) {
    send({{"kelvosensorinfo", {{"portid", "x"}, {"status", "y"}}}});
    send({{"whatever", 1}});
    send(Json("not a map"));
    send({{"kelvosensors", "not a map"}});
    send({{"kelvosensors", {{"ttyV0", sensor("ttyV0")}}}});
    EXPECT_EQ(portnames(), QStringList{"ttyV0"});
}

}  // namespace
}  // namespace kelvo
