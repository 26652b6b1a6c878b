/*
 * Drives the screen manager and the navigation bar through a TopAppContainer, and the log
 * mirroring through a bare ScreenBase. The fixture resets the bus and the build configuration
 * before each test, so a test that needs other flags sets them with configure(). The container
 * tests do so before they build the container; the navigation bar then switches screens, and the
 * manager's current name shows the result.
 */
#include "ui/manager.h"

#include "core/text_helpers.h"
#include "qt_test_support.h"
#include "ui/console_screen.h"
#include "ui/kelvo_syncer_screen.h"
#include "ui/top_app_container.h"

namespace kelvo {
namespace {

class ManagerTest : public testing::QtBusTest {};

TEST_F(ManagerTest, HoldsConsoleThenSyncScreenAndStartsOnTheSyncScreen) {
    TopAppContainer container;
    Manager* manager = container.manager();
    ASSERT_EQ(manager->screens().size(), 2u);
    EXPECT_EQ(manager->screens()[0]->name(), "consolescreen");
    EXPECT_EQ(manager->screens()[1]->name(), "kelvosyncerscreen");
    EXPECT_EQ(manager->current(), "kelvosyncerscreen");
    EXPECT_TRUE(manager->kelvosyncerscreen()->is_active());
    EXPECT_FALSE(manager->consolescreen()->is_active());
    // An unknown name is ignored and leaves the current screen in place.
    manager->set_current("nosuchscreen");
    EXPECT_EQ(manager->current(), "kelvosyncerscreen");
}

TEST_F(ManagerTest, ConsoleToggleExistsOnlyInADeveloperBuildThatShowsTheConsole) {
    // Each case holds devmode, showconsole and whether the toggle is expected; only both flags
    // together give true.
    const std::tuple<bool, bool, bool> cases[] = {
        {false, false, false}, {true, false, false}, {false, true, false}, {true, true, true}};
    for (const auto& [devmode, showconsole, shown] : cases) {
        configure([&](BuildConfig& c) {
            c.devmode = devmode;
            c.showconsole = showconsole;
        });
        TopAppContainer container;
        EXPECT_EQ(container.navbar()->showconsole_enabled(), shown);
        EXPECT_DOUBLE_EQ(container.navbar()->showconsole_opacity(), shown ? 1.0 : 0.0);
    }
}

TEST_F(ManagerTest, ToggleConsoleNeedsShowconsole) {
    TopAppContainer container;
    container.navbar()->toggle_console();
    EXPECT_EQ(container.manager()->current(), "kelvosyncerscreen");
}

TEST_F(ManagerTest, ToggleConsoleTwiceReturnsToThePreviousScreen) {
    // Only showconsole is raised here; devmode stays as the reset left it.
    configure([](BuildConfig& c) { c.showconsole = true; });
    TopAppContainer container;
    NavBar* navbar = container.navbar();
    EXPECT_FALSE(navbar->actionprevarrow());
    navbar->toggle_console();
    EXPECT_EQ(container.manager()->current(), "consolescreen");
    // The console shows the back arrow before it is shown.
    EXPECT_TRUE(navbar->actionprevarrow());
    navbar->toggle_console();
    EXPECT_EQ(container.manager()->current(), "kelvosyncerscreen");
}

TEST_F(ManagerTest, SetActionprevarrowReadsLooseBooleans) {
    TopAppContainer container;
    NavBar* navbar = container.navbar();
    navbar->set_actionprevarrow(QVariant(QStringLiteral("True")));
    EXPECT_TRUE(navbar->actionprevarrow());
    navbar->set_actionprevarrow(QVariant(0));
    EXPECT_FALSE(navbar->actionprevarrow());
    // Text that is no known boolean throws instead of counting as false.
    EXPECT_THROW(navbar->set_actionprevarrow(QVariant(QStringLiteral("maybe"))), UnknownBool);
}

TEST_F(ManagerTest, ScreensMirrorTheirLogIntoTheConsoleOnlyWithShowconsole) {
    // No container is built here, so the test makes the console's queue itself.
    qnet().newQueue("consolescreen");
    ScreenBase screen("testscreen");
    screen.info("quiet");
    EXPECT_TRUE(taken("consolescreen").empty());
    // The screen already exists when the flag changes, so the flag has to be read at each log call
    // and not kept from construction.
    configure([](BuildConfig& c) { c.showconsole = true; });
    screen.warn("w");
    screen.error("e");
    // The earlier "quiet" message is not delivered late: just the two later ones arrive, in the
    // order they were logged.
    EXPECT_EQ(taken("consolescreen"), (std::vector<Json>{{{"warn", "w"}}, {{"error", "e"}}}));
}

}  // namespace
}  // namespace kelvo
