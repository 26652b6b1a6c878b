/*
 * Owns the window, the QML objects and the thread core, and carries them from construction to the
 * stop event. run() calls build(), shows the window, posts on_start() and enters the event loop;
 * once the loop returns, on_stop() follows. Start, pause, resume and stop reach the screens
 * through for_every_screen(), with thread stopping before it and launching after it. Queue work
 * comes in separately, when trigger_ calls drain().
 */
#include "app/main_app.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QProcess>
#include <QTimer>
#include <QWindow>

#include "app/port_access.h"
#include "core/text_helpers.h"
#include "ui/kelvo_syncer_screen.h"

namespace kelvo {

namespace {
const char* const kApplicationIcon = ":/KelvoSync/icons/kelvosync.svg";
}

MainApp::MainApp(bool issingleton, ThreadLaunchers launchers, WindowSettings settings,
                 std::string platform)
    : qnet_(qnet()),
      issingleton_(issingleton),
      settings_(std::move(settings)),
      platform_(platform),
      core_(std::move(launchers),
            AppCallbacks{[this] { kill(); },
                         [this](const std::string& appexe) { start_externalprocess(appexe); }},
            "KelvoSync", platform),
      trigger_([this] { drain(); }) {
    logger_.info("======MAINAPP INIT=======");
    // Registered in the body because trigger_ is declared last and so is constructed after core_;
    // both exist by now.
    core_.register_queue(trigger_.callback());
}

MainApp::~MainApp() {
    // The drawn items go before the objects they draw.
    delete root_;
    root_ = nullptr;
    window_.reset();
    // The layouts were built on a reference to the engine, so they are released before it.
    layouts_.reset();
    engine_.reset();
    container_.reset();
}

void MainApp::drain() {
    // This runs as a callback on the UI thread, and Qt does not support exceptions passing through
    // its event loop, so a failing message is logged here instead.
    try {
        core_.drain();
    } catch (const std::exception& e) {
        logger_.error(std::string("mainapp: ") + e.what(), false);
    }
}

KelvoSyncerScreen* MainApp::syncscreen() const {
    return container_ ? container_->manager()->kelvosyncerscreen() : nullptr;
}

void MainApp::build() {
    logger_.info("Building App");
    QGuiApplication::setWindowIcon(QIcon(QString::fromLatin1(kApplicationIcon)));

    window_ = std::make_unique<QQuickWindow>();
    window_->setTitle(QStringLiteral("KelvoSync5"));
    if (settings_.width > 0 && settings_.height > 0)
        window_->resize(settings_.width, settings_.height);
    QSurfaceFormat format = window_->format();
    format.setSamples(settings_.multisamples);
    window_->setFormat(format);
    // Minimising pauses the application, restoring the window resumes it.
    QObject::connect(window_.get(), &QWindow::visibilityChanged, this,
                     [this](QWindow::Visibility visibility) {
                         // paused_ pairs the two events: Minimized, Hidden, then Windowed gives
                         // one on_pause() and one on_resume(), because Hidden counts as neither a
                         // second pause nor a return.
                         if (!settings_.pause_on_minimize) return;
                         const bool minimized = visibility == QWindow::Minimized;
                         if (minimized && !paused_) {
                             paused_ = true;
                             on_pause();
                         } else if (!minimized && visibility != QWindow::Hidden && paused_) {
                             paused_ = false;
                             on_resume();
                         }
                     });

    engine_ = std::make_unique<QQmlEngine>();
    layouts_ = std::make_unique<Layouts>(*engine_);
    container_ = std::make_unique<TopAppContainer>();
    root_ = layouts_->create_root(container_.get(), window_->contentItem());
    // Connected before built() is emitted. Qt calls slots in connection order, so listeners that
    // attach on built() see a new row after its permission status has been set.
    QObject::connect(syncscreen(), &KelvoSyncerScreen::rowAdded, this, [](KelvoRow* row) {
        if (auto status = port_permission_status(row->portname().toStdString()))
            row->set_status(Json(*status));
    });
    // Start-up time is measured to this line.
    QObject::connect(window_.get(), &QQuickWindow::frameSwapped, this, [this] {
        // frameSwapped comes with each frame; the flag lets only the first one reach the log.
        if (first_frame_) return;
        first_frame_ = true;
        logger_.info("first frame");
    });
    // Direct connections run inside this call, so their listeners are attached before run() shows
    // the window.
    emit built();
}

int MainApp::run() {
    build();
    if (settings_.fullscreen)
        window_->showFullScreen();
    else
        window_->show();
    // The start event comes once the loop runs, like every later event.
    QTimer::singleShot(0, this, [this] {
        on_start();
        emit started();
    });
    // on_stop() is placed after exec() so that it runs however the loop was ended, by kill() or by
    // closing the window.
    const int code = QCoreApplication::exec();
    on_stop();
    return code;
}

void MainApp::kill() {
    // Queued, so that a kill before the loop runs still ends it.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}

void MainApp::start_externalprocess(const std::string& appexe) {
    // The value names the program; it is never handed to a shell, so no part of it can run
    // anything else.
    if (appexe.empty()) return;
    // The whole string is the program and the argument list stays empty: "tool -x" is looked up as
    // a program of that name, not as tool with an option.
    if (!QProcess::startDetached(QString::fromStdString(appexe), {}))
        logger_.error("startexternalprocess failed: " + appexe, false);
}

template <typename Handler>
void MainApp::for_every_screen(Handler handler) {
    // Before build() there is no container, so a lifecycle event then reaches no screen.
    if (!container_) return;
    for (ScreenBase* screen : container_->manager()->screens()) handler(*screen);
}

void MainApp::on_start() {
    logger_.info("on_start");
    kill_threads();
    for_every_screen([](ScreenBase& screen) { screen.on_start(); });
    logger_.info(std::string("issingleton:") + bool_text(issingleton_));
    // A second instance only queues the popup for the sync screen and returns before
    // launch_threads().
    if (!issingleton_) {
        qnet_.put("kelvosyncerscreen", Json{{"notifypopup", "show"},
                                            {"notifytitle", "Duplicate KelvoSync"},
                                            {"notifybuttontext", "Exit"}});
        return;
    }
    launch_threads();
}

void MainApp::on_pause() {
    logger_.info("on_pause");
    // Only Android stops its threads on pause; on other platforms they keep working while the
    // window is minimised.
    if (platform_ == "android") kill_threads();
    for_every_screen([](ScreenBase& screen) { screen.on_pause(); });
}

void MainApp::on_resume() {
    logger_.info("on_resume");
    if (platform_ == "android") kill_threads();
    for_every_screen([](ScreenBase& screen) { screen.on_resume(); });
    if (platform_ == "android") launch_threads();
}

void MainApp::on_stop() {
    // Makes a repeated stop harmless: the threads and screens are told once.
    if (stopped_) return;
    stopped_ = true;
    logger_.info("on_stop");
    kill_threads();
    for_every_screen([](ScreenBase& screen) { screen.on_stop(); });
    logger_.info("goodbye");
}

}  // namespace kelvo
