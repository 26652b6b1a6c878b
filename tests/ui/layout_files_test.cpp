#include "ui/layout_files.h"

#include <QDir>
#include <QImage>
#include <QKeyEvent>
#include <QQuickWindow>
#include <QSet>
#include <QTest>

#include "qt_test_support.h"
#include "ui/kelvo_syncer_screen.h"
#include "ui/top_app_container.h"

namespace kelvo {
namespace {

Json sensor(const std::string& port) {
    return Json{{"portid", port}, {"commport", port}};
}

// Distinct colours in a grid of samples: a blank or one-colour picture has very few.
int distinct_colours(const QImage& image) {
    QSet<QRgb> seen;
    for (int y = 0; y < image.height(); y += 7)
        for (int x = 0; x < image.width(); x += 7) seen.insert(image.pixel(x, y));
    return static_cast<int>(seen.size());
}

class LayoutFilesTest : public testing::QtBusTest {
  protected:
    void SetUp() override {
        QtBusTest::SetUp();
        qnet().newQueue("mainapp");
        window = std::make_unique<QQuickWindow>();
        window->resize(800, 600);
        engine = std::make_unique<QQmlEngine>();
        container = std::make_unique<TopAppContainer>();
    }
    void TearDown() override {
        delete root;
        window.reset();
        layouts.reset();
        engine.reset();
        container.reset();
        QtBusTest::TearDown();
    }
    void build() {
        layouts = std::make_unique<Layouts>(*engine);
        root = layouts->create_root(container.get(), window->contentItem());
        window->show();
    }
    template <typename T = QQuickItem>
    T* item(const char* name) {
        return root->findChild<T*>(QString::fromLatin1(name));
    }

    std::unique_ptr<QQuickWindow> window;
    std::unique_ptr<QQmlEngine> engine;
    std::unique_ptr<TopAppContainer> container;
    std::unique_ptr<Layouts> layouts;
    QQuickItem* root = nullptr;
};

TEST_F(LayoutFilesTest, EightFilesLoadInTheirOrder) {
    build();
    const QStringList names = {"Defaults.qml",           "ThemeTitle.qml", "TopContainer.qml",
                               "NavigationBar.qml",      "DevMenu.qml",    "NotificationPopup.qml",
                               "LoadingOverlayView.qml", "SyncScreen.qml"};
    ASSERT_EQ(layouts->loaded().size(), names.size());
    for (int i = 0; i < names.size(); ++i)
        EXPECT_TRUE(layouts->loaded()[i].endsWith(names[i])) << i;
}

TEST_F(LayoutFilesTest, TheWindowDrawsRowsAndTheirValues) {
    build();
    KelvoSyncerScreen* screen = container->manager()->kelvosyncerscreen();
    auto* notice = item("nextstepnotifyrow_id");
    ASSERT_NE(notice, nullptr);
    EXPECT_TRUE(notice->isVisible());

    qnet().put("kelvosyncerscreen", Json{{"kelvosensors",
                                          {{"ttyV0", sensor("ttyV0")},
                                           {"ttyV1", sensor("ttyV1")},
                                           {"ttyV2", sensor("ttyV2")}}}});
    qnet().put("kelvosyncerscreen", Json{{"kelvosync_upgrade_version", "5.2.0"}});
    ASSERT_TRUE(wait_until([&] { return screen->rowlist().rows().size() == 3; }));
    qnet().put("row_ttyV1", make_call("set_serial", Json::array({"zqk2ABCDE"})));
    qnet().put("row_ttyV1", make_call("set_status", Json::array({"Download"})));
    qnet().put("row_ttyV1", make_call("set_progress", Json::array({40})));
    qnet().put("row_ttyV1", make_call("set_hr_status", Json::array({true, true})));
    qnet().put("row_ttyV1", make_call("set_flashid_en", Json::array({true})));
    qnet().put("row_ttyV1", make_call("set_status_spinner", Json::array({true})));
    ASSERT_TRUE(wait_until([&] { return screen->row("ttyV1")->progress() == 40; }));

    auto* scrollbox = item("scrollbox_id");
    ASSERT_NE(scrollbox, nullptr);
    EXPECT_DOUBLE_EQ(scrollbox->height(), 75);
    EXPECT_FALSE(notice->isVisible());
    EXPECT_TRUE(item("upgradelbl_id")
                    ->property("text")
                    .toString()
                    .contains("Click here to upgrade (v5.2.0)"));

    // Let the colour fades of the toggle and the flash button end.
    QTest::qWait(400);
    const QImage shot = window->grabWindow();
    ASSERT_FALSE(shot.isNull());
    EXPECT_EQ(shot.size(), QSize(800, 600) * window->effectiveDevicePixelRatio());
    EXPECT_GT(distinct_colours(shot), 8);
    shot.save(QDir::temp().filePath("kelvosync-layout-test.png"));
}

TEST_F(LayoutFilesTest, DismissingTheDrawnPopupStopsTheApplication) {
    build();
    qnet().put("kelvosyncerscreen", Json{{"notifypopup", "show"},
                                         {"notifytitle", "Duplicate KelvoSync"},
                                         {"notifybuttontext", "Exit"}});
    KelvoSyncerScreen* screen = container->manager()->kelvosyncerscreen();
    ASSERT_TRUE(wait_until([&] { return screen->popups().size() == 1; }));
    // Escape is one of the ways to close it.
    auto* popup = qobject_cast<NotifyPopup*>(screen->popups().first());
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Escape, Qt::NoModifier);
    ASSERT_TRUE(wait_until([&] {
        QCoreApplication::sendEvent(window.get(), &press);
        QCoreApplication::sendEvent(window.get(), &release);
        return !popup->isopen();
    }));
    EXPECT_EQ(taken("mainapp"), (std::vector<Json>{{{"kill", "kill"}}}));
}

}  // namespace
}  // namespace kelvo
