#include "app/program_main.h"

#include <unistd.h>
#include <QGuiApplication>
#include <QQuickWindow>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "app/headless.h"
#include "app/main_app.h"
#include "app/process_end.h"
#include "app/startup.h"
#include "app/window_settings.h"
#include "core/build_config.h"
#include "core/logger.h"
#include "core/sandbox_path.h"
#include "core/single_instance.h"
#include "engine/permits_at_exit.h"

namespace {

void print(const std::string& line) {
    kelvo::write_whole(STDOUT_FILENO, line + "\n");
}

// How long the workers asked to stop get to give their permits back before the log says
// what is still held.
constexpr double kPermitsReturnGrace = 2.0;  // seconds

void drop_qt_messages(QtMsgType, const QMessageLogContext&, const QString&) {}

std::vector<std::string> library_search_path() {
    std::vector<std::string> entries;
    for (const QString& path : QCoreApplication::libraryPaths())
        entries.push_back(path.toStdString());
    return entries;
}

}  // namespace

namespace kelvo {

int kelvosync_main(int argc, char** argv, const std::function<WorkerRegistry()>& workers) {
    namespace fs = std::filesystem;
    const BuildConfig& config = buildconfig();
    const std::string sysplatform = kelvo::sysplatform();
    const std::string toolkitplatform = kelvo::toolkitplatform();
    const fs::path workdir = fs::current_path();

    // 1. The toolkit ignores the command line; the installed build keeps it off the console.
    const bool headless = display_missing();
    if (headless) qputenv("QT_QPA_PLATFORM", "offscreen");
    int toolkit_argc = argc > 0 ? 1 : 0;
    QGuiApplication application(toolkit_argc, argv);
    const bool frozen = isFrozen();
    if (frozen) qInstallMessageHandler(drop_qt_messages);

    // 2. Windows without administrator rights and without write access beside the program
    // would ask for elevation here; no other system has that step.
    if (sysplatform == "win32" && !is_admin() && !filewritetest()) return 0;

    // 3. Standard streams.
    redirect_standard_streams(stream_target(sysplatform, frozen, config.devmode), workdir);

    // 4.
    print("==KelvoSync==");
    print(kVersion);

    // 5. Native libraries.
    add_native_library_folders(
        sysplatform, native_library_folders(sysplatform, frozen, workdir, program_path()));

    // 6. Data and temporary directories (a failure ends start-up).
    std::string tempdir;
    std::string datadir;
    try {
        tempdir = SandboxPath(true);
        datadir = SandboxPath();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }

    // 7. Single instance.
    std::optional<SingleInstance> instance;
    const InstanceLock lock = take_instance_lock(sysplatform, datadir, instance);
    if (lock.lockpath && sysplatform == "win32") print("LOCKPATH:" + lock.lockpath->string());
    if (lock.error) print("Single-instance lock not taken: " + *lock.error);
    print(std::string("ISSINGLETON:") + bool_text(lock.issingleton));

    // 8. Window settings, kept in the application's settings file.
    const WindowSettings settings = window_settings(toolkitplatform);
    save_window_settings(settings, settings_file(datadir));

    // 9. Start-up log lines.
    const Logger logger("main");
    StartupFacts facts;
    facts.workdir = workdir.string();
    facts.version = kVersion;
    facts.frozen = frozen;
    facts.sysplatform = sysplatform;
    facts.toolkitplatform = toolkitplatform;
    facts.sandboxtemp = tempdir;
    facts.environ_path = qEnvironmentVariable("PATH").toStdString();
    facts.libpath = library_search_path();
    for (const auto& line : startup_lines(facts)) logger.info(line);

    // 10.
    cleanup();

    // 12. The application.
    MainApp app(lock.issingleton,
                make_thread_launchers(stats_server_version_request(), system_discovery(workers())),
                settings, toolkitplatform);
    SignalBridge signals_bridge;
    QObject::connect(&signals_bridge, &SignalBridge::stopRequested, &app, &MainApp::kill);
    std::unique_ptr<TerminalMirror> mirror;
    // SIGUSR1 writes a screenshot of the window, with a display too (a demonstration under a
    // virtual X server is shown that way).
    QObject::connect(&signals_bridge, &SignalBridge::screenshotRequested, &app,
                     [&] { save_screenshot(*app.window(), screenshot_path()); });
    if (headless) {
        QObject::connect(&app, &MainApp::built, &app, [&] {
            mirror = std::make_unique<TerminalMirror>(*app.syncscreen());
            print("OFFSCREEN: row lines follow; SIGUSR1 writes " + screenshot_path().toStdString());
        });
        QObject::connect(&application, &QCoreApplication::aboutToQuit, &app,
                         [&] { save_screenshot(*app.window(), screenshot_path()); });
    }
    const int code = app.run();

    // The stop event has stopped the child threads and waited for them; sensor workers may
    // still be winding down and keep using the process-wide objects. What they still hold
    // after a short grace is said in the log: once every sensor has gone, nothing may be.
    const std::vector<HeldPermit> held = permits_in_use_after(kPermitsReturnGrace);
    if (held.empty())
        logger.info(permits_at_exit_line(held));
    else
        logger.warning(permits_at_exit_line(held));

    // End here, without destroying anything under the workers.
    instance.reset();  // releases the lock and deletes its file
    end_process(code);
}

}  // namespace kelvo
