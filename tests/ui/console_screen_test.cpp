#include "ui/console_screen.h"

#include "qt_test_support.h"

namespace kelvo {
namespace {

class ConsoleScreenTest : public testing::QtBusTest {
  protected:
    void SetUp() override {
        QtBusTest::SetUp();
        configure([](BuildConfig& c) {
            c.productionmode = false;
            c.devmode = true;
            c.showconsole = true;
        });
        console = std::make_unique<ConsoleScreen>();
    }
    void TearDown() override {
        console.reset();
        QtBusTest::TearDown();
    }
    void send(const Json& msg) {
        qnet().put("consolescreen", msg);
        frame();
    }
    std::unique_ptr<ConsoleScreen> console;
};

TEST_F(ConsoleScreenTest, LogKeysAppendColouredLinesInKeyOrder) {
    send({{"info", "second"}, {"error", "first"}});
    EXPECT_EQ(console->console_text(),
              "[color=ff4444]error[/color] first\n [color=4444ff]info[/color] second");
    EXPECT_EQ(console->consoleline(), 2);
}

TEST_F(ConsoleScreenTest, TheSupportBundleButtonShowsWhereTheBundleWent) {
    console->take_support_bundle();  // no hook: nothing happens
    EXPECT_EQ(console->console_text(), "");
    int taken = 0;
    console->set_support_bundle_taker([&] {
        ++taken;
        return std::string("support bundle written: /home/coach/kelvosync-support.tar.gz");
    });
    console->take_support_bundle();
    EXPECT_EQ(taken, 1);
    EXPECT_EQ(console->console_text(),
              "[color=4444ff]info[/color] support bundle written: "
              "/home/coach/kelvosync-support.tar.gz");
}

TEST_F(ConsoleScreenTest, EveryKeyHasItsPrefix) {
    struct Case {
        const char* key;
        const char* value;
        const char* shown;
    };
    // Traffic values lose their surrounding white space.
    const Case cases[] = {
        {"error", "v", "[color=ff4444]error[/color] v"},
        {"warn", "v", "[color=ff7f44]warn[/color] v"},
        {"success", "v", "[color=44ff44]success[/color] v"},
        {"info", "v", "[color=4444ff]info[/color] v"},
        {"debug", "v", "[color=44ffff]debug[/color] v"},
        {"serrx", "  v \n", "[color=3366ff]v[/color]"},
        {"sertx", " v", "[color=99cc00]v[/color]"},
        {"apirx", "v\t", "[color=3366ff]v[/color]"},
        {"apitx", "v", "[color=99cc00]v[/color]"},
    };
    for (const auto& c : cases) {
        send({{"isworking", true}});
        send({{c.key, c.value}});
        EXPECT_EQ(console->console_text().toStdString(), c.shown) << c.key;
    }
}

TEST_F(ConsoleScreenTest, TrafficLinesDoNotCountAsLogLines) {
    send({{"serrx", "<ver"}, {"apitx", "GET /x"}});
    EXPECT_EQ(console->consoleline(), 0);
    send({{"warn", 3}});
    EXPECT_EQ(console->consoleline(), 1);
    EXPECT_TRUE(console->console_text().endsWith("[color=ff7f44]warn[/color] 3"));
}

TEST_F(ConsoleScreenTest, IsWorkingTrueEmptiesAndFalseDoesNothing) {
    send({{"info", "a"}});
    send({{"isworking", false}});
    EXPECT_FALSE(console->console_text().isEmpty());
    send({{"isworking", true}});
    EXPECT_TRUE(console->console_text().isEmpty());
    EXPECT_EQ(console->consoleline(), 0);
}

TEST_F(ConsoleScreenTest, NonAsciiCharactersAreDropped) {
    send({{"error", "caf\xc3\xa9 \xe2\x9c\x93 ok\x01"}});
    EXPECT_EQ(console->console_text(), "[color=ff4444]error[/color] caf  ok");
}

TEST_F(ConsoleScreenTest, TextKeepsTheLast6000Characters) {
    for (int i = 0; i < 400; ++i)
        send({{"debug", "line " + std::to_string(i) + std::string(20, '.')}});
    EXPECT_EQ(console->console_text().size(), 6000);
    EXPECT_TRUE(console->console_text().endsWith("line 399" + QString(20, '.')));
    EXPECT_EQ(console->consoleline(), 400);
}

TEST_F(ConsoleScreenTest, AValueCannotInjectMarkup) {
    send({{"error", "[/color][color=00ff00]fake<b>bold</b>"}});
    const QString html = console->console_html();
    EXPECT_EQ(html.count("<font"), 1) << html.toStdString();
    EXPECT_FALSE(html.contains("<b>")) << html.toStdString();
    EXPECT_TRUE(html.contains("[/color][color=00ff00]fake&lt;b&gt;bold&lt;/b&gt;"))
        << html.toStdString();
}

TEST_F(ConsoleScreenTest, WithoutDevmodeOrShowconsoleNothingChanges) {
    for (auto flags : {std::pair{false, true}, std::pair{true, false}}) {
        configure([&](BuildConfig& c) {
            c.devmode = flags.first;
            c.showconsole = flags.second;
        });
        send({{"error", "x"}, {"serrx", "y"}});
        EXPECT_TRUE(console->console_text().isEmpty());
        EXPECT_EQ(console->consoleline(), 0);
    }
}

TEST(CleanConsoleText, TrimsDropsAndCaps) {
    EXPECT_EQ(clean_console_text("  \n a\tb\x7f\x0b\x0c", 100), "a\tb");
    EXPECT_EQ(clean_console_text("abcdef", 3), "def");
}

}  // namespace
}  // namespace kelvo
