/*
 * Drives a MainApp through its calls and through JSON commands put on the "mainapp" queue, with
 * its two worker threads replaced by idle ones that are counted. A command takes effect some time
 * after the put, so the tests wait with wait_until for a count, a reply or a file before they
 * check the rest. The duplicate-instance test instead enters app.run() and works from signals and
 * timers inside it.
 */
#include "app/main_app.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <atomic>

#include "core/wait.h"
#include "ui/kelvo_syncer_screen.h"
#include "ui/qt_test_support.h"

namespace kelvo {
namespace {

// Launchers whose threads only wait for their stop, counting every launch.
struct FakeLaunchers {
    // Raised before the thread is started, so these are running totals of launches and don't fall
    // when a thread ends.
    std::atomic<int> updaters{0};
    std::atomic<int> managers{0};

    // The returned lambdas capture this, so the FakeLaunchers must stay in place and outlive each
    // MainApp that was given them.
    ThreadLaunchers launchers() {
        auto idle = [] {
            while (true) {
                // Nothing in the loop breaks or returns, so a stop can end the thread only by way
                // of these two calls.
                ThreadCheckStop();
                Thread::current()->wait_stop(1.0);
            }
        };
        return ThreadLaunchers{[this, idle] {
                                   ++updaters;
                                   return Thread::start(idle, "FsmUpdater");
                               },
                               [this, idle] {
                                   ++managers;
                                   return Thread::start(idle, "FsmKelvoSyncManager");
                               }};
    }
};

class MainAppTest : public testing::QtBusTest {
  protected:
    // A fixture member outlives the test body, so the local MainApp is gone before the counters
    // its launchers write to.
    FakeLaunchers fake;
};

TEST_F(MainAppTest, StartLaunchesTheUpdaterAndDiscoveryOnALaterFrame) {
    MainApp app(true, fake.launchers());
    app.build();
    app.on_start();
    // The updater is launched inside on_start itself, so its count is checked without waiting.
    EXPECT_EQ(fake.updaters.load(), 1);
    EXPECT_EQ(fake.managers.load(), 0);  // asked for through "mainapp", not started yet
    ASSERT_TRUE(wait_until([&] { return fake.managers.load() == 1; }));
    EXPECT_EQ(app.core().child_threads().size(), 2u);

    // Launching again stops both first: still one of each.
    app.launch_threads();
    // The total reaches 2 while the children stay at two: one updater and one manager. Had the
    // first pair been kept, there would be four.
    ASSERT_TRUE(wait_until([&] { return fake.managers.load() == 2; }));
    EXPECT_EQ(app.core().child_threads().size(), 2u);
    for (const auto& thread : app.core().child_threads()) EXPECT_TRUE(thread->is_alive());

    app.on_stop();
    EXPECT_TRUE(app.core().child_threads().empty());
}

TEST_F(MainAppTest, PingIsAnsweredWithPong) {
    MainApp app(true, fake.launchers());
    // The value of "ping" names the queue for the answer, so that queue is made before the command
    // is put.
    qnet().newQueue("manager_q");
    qnet().put("mainapp", Json{{"ping", "manager_q"}});
    ASSERT_TRUE(wait_until([&] { return qnet().peek("manager_q").has_value(); }));
    EXPECT_EQ(*qnet().get("manager_q"), (Json{{"pong", "KelvoSync"}}));
}

TEST_F(MainAppTest, SecondInstanceShowsTheDuplicatePopupStartsNothingAndEndsOnDismissal) {
    MainApp app(false, fake.launchers());
    bool popup_seen = false;
    // Connected before run(), which blocks until the application ends; the captured locals
    // therefore stay valid throughout.
    QObject::connect(&app, &MainApp::started, &app, [&] {
        // The popup comes through the screen's queue on the next frame.
        auto* timer = new QTimer(&app);
        // timer is captured by value because it is a local of the outer handler, which has
        // returned by the time the timeout fires.
        QObject::connect(timer, &QTimer::timeout, &app, [&, timer] {
            KelvoSyncerScreen* screen = app.syncscreen();
            if (screen->popups().isEmpty()) return;
            // Stopped before the dismissal so that no later tick looks at the popup list again.
            timer->stop();
            auto* popup = qobject_cast<NotifyPopup*>(screen->popups().first());
            popup_seen = popup->title() == "Duplicate KelvoSync" && popup->buttontext() == "Exit";
            popup->dismiss();
        });
        timer->start(10);
    });
    // Ends when the popup's dismissal has stopped the application.
    QTimer::singleShot(5000, [] { QCoreApplication::exit(99); });
    // If the popup never comes, the five-second guard ends the loop with 99, so 0 tells a
    // dismissal from a timeout.
    EXPECT_EQ(app.run(), 0);
    EXPECT_TRUE(popup_seen);
    EXPECT_EQ(fake.updaters.load(), 0);
    EXPECT_EQ(fake.managers.load(), 0);
}

TEST_F(MainAppTest, WindowIsTitledAndSized) {
    MainApp app(true, fake.launchers(), window_settings("linux"));
    app.build();
    EXPECT_EQ(app.window()->title(), "KelvoSync5");
    EXPECT_EQ(app.window()->size(), QSize(800, 600));
    EXPECT_EQ(app.container()->manager()->current(), "kelvosyncerscreen");
}

TEST_F(MainAppTest, StartExternalProcessRunsTheNamedProgramWithoutAShell) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The space in the folder name shows that the value is taken as one program path and not split
    // into arguments.
    ASSERT_TRUE(QDir(dir.path()).mkpath("with space"));
    const QString script = dir.filePath("with space/starter.sh");
    const QString marker = dir.filePath("started");
    {
        // The inner block closes the file before it is run: the text is flushed, and Linux refuses
        // to execute a file still open for writing.
        QFile file(script);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(("#!/bin/sh\ntouch '" + marker + "'\n").toUtf8());
    }
    QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    MainApp app(true, fake.launchers());
    // A value that a shell would run twice is only a (missing) program's name here.
    qnet().put("mainapp", Json{{"startexternalprocess",
                                script.toStdString() + "; touch '" + marker.toStdString() + "2'"}});
    qnet().put("mainapp", Json{{"startexternalprocess", script.toStdString()}});
    EXPECT_TRUE(wait_until([&] { return QFile::exists(marker); }, 10000));
    // Through a shell, the first command's part after the semicolon would have made "started2".
    EXPECT_FALSE(QFile::exists(marker + "2"));
}

TEST_F(MainAppTest, UnknownCommandsAreIgnored) {
    MainApp app(true, fake.launchers());
    qnet().newQueue("reply");
    qnet().put("mainapp", Json{{"nosuchcommand", 1}});
    qnet().put("mainapp", Json("not a map"));
    // The ping goes last, so its answer shows that neither the unknown key nor the bare string
    // stopped the command handling.
    qnet().put("mainapp", Json{{"ping", "reply"}});
    ASSERT_TRUE(wait_until([&] { return qnet().peek("reply").has_value(); }));
}

}  // namespace
}  // namespace kelvo
