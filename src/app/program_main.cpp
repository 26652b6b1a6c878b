#include "app/program_main.h"

#include <fcntl.h>
#include <unistd.h>
#include <QGuiApplication>
#include <QQuickWindow>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>

#include "app/command_line.h"
#include "app/headless.h"
#include "app/main_app.h"
#include "app/process_end.h"
#include "app/render_choice.h"
#include "app/row_events.h"
#include "app/startup.h"
#include "app/window_settings.h"
#include "core/build_config.h"
#include "core/log_file.h"
#include "core/logger.h"
#include "core/sandbox_path.h"
#include "core/single_instance.h"
#include "engine/permits_at_exit.h"
#include "engine/support_bundle.h"
#include "engine/upload_ledger.h"
#include "serial/port_listing.h"
#include "ui/console_screen.h"
#include "ui/manager.h"

namespace {

void print(const std::string& line) {
    kelvo::write_whole(STDOUT_FILENO, line + "\n");
}

// How long the workers asked to stop get to give their permits back before the log says
// what is still held.
constexpr double kPermitsReturnGrace = 2.0;  // seconds

void drop_qt_messages(QtMsgType, const QMessageLogContext&, const QString&) {}

// A support bundle at path: reads only, takes no lock, opens no window and no port. Returns
// whether it was written and the text for the user.
std::pair<bool, std::string> write_bundle(const std::string& path) {
    try {
        kelvo::SandboxPath();  // the data folder of the key store the ledger lives in
        kelvo::SupportBundleInput input;
        input.log_path = kelvo::log_file_path();
        input.ports = kelvo::list_serial_ports;
        input.uploads = kelvo::UploadLedger().entries();
        input.now = static_cast<std::int64_t>(std::time(nullptr));
        const auto members = kelvo::write_support_bundle(path, input);
        std::string text = "support bundle written: " + path + "\n";
        for (const auto& member : members) text += "  " + member + "\n";
        return {true, text};
    } catch (const std::exception& e) {
        return {false, std::string("no support bundle: ") + e.what() + "\n"};
    }
}

int take_support_bundle(const std::string& path) {
    const auto [written, text] = write_bundle(path);
    if (!written) {
        kelvo::write_whole(STDERR_FILENO, "kelvosync: " + text);
        return kelvo::kExitBundleFailed;
    }
    kelvo::write_whole(STDOUT_FILENO, text);
    return kelvo::kExitOk;
}

// The developer menu's button: a bundle in the home folder, named after the time.
std::string take_bundle_from_menu() {
    char name[64];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::strftime(name, sizeof name, "kelvosync-support-%Y%m%d-%H%M%S.tar.gz", &local);
    const char* home = std::getenv("HOME");
    const std::filesystem::path folder = home && *home ? home : ".";
    const auto [written, text] = write_bundle((folder / name).string());
    kelvo::Logger("main").info(text.substr(0, text.find('\n')));
    return text.substr(0, text.find('\n'));
}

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

    // The few options a user tries first are answered before anything else happens: no
    // lock, no window, no log.
    const CommandLine line = parse_command_line(argc, argv);
    switch (line.action) {
        case CommandLine::Action::help:
            write_whole(STDOUT_FILENO, help_text());
            return kExitOk;
        case CommandLine::Action::version:
            write_whole(STDOUT_FILENO, version_text());
            return kExitOk;
        case CommandLine::Action::usage_error:
            write_whole(STDERR_FILENO, "kelvosync: " + line.error + "\n" + usage_text());
            return kExitUsage;
        case CommandLine::Action::support_bundle:
            return take_support_bundle(line.bundle_path);
        case CommandLine::Action::run:
            break;
    }
    // --json: standard output carries the events only; everything else goes to standard
    // error.
    int events_fd = -1;
    if (line.json) {
        events_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
    }
    // The log file, for a program started from a launcher and for support bundles.
    if (sysplatform == "linux") {
        try {
            set_log_file(std::make_shared<LogFile>(log_file_path()));
        } catch (const std::exception& e) {
            write_whole(STDERR_FILENO, std::string("kelvosync: no log file: ") + e.what() + "\n");
        }
    }

    // 1. The toolkit ignores the command line; the installed build keeps it off the console.
    const bool headless = line.json || display_missing();
    if (headless) qputenv("QT_QPA_PLATFORM", "offscreen");
    int toolkit_argc = argc > 0 ? 1 : 0;
    QGuiApplication application(toolkit_argc, argv);
    if (!headless) choose_renderer();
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
        return kExitNoDataFolder;
    }

    // 7. Single instance.
    std::optional<SingleInstance> instance;
    const InstanceLock lock = take_instance_lock(sysplatform, datadir, instance);
    if (lock.lockpath && sysplatform == "win32") print("LOCKPATH:" + lock.lockpath->string());
    if (lock.error) print("Single-instance lock not taken: " + *lock.error);
    print(std::string("ISSINGLETON:") + bool_text(lock.issingleton));
    // A station has nobody to close the "Duplicate KelvoSync" popup: it says so and ends.
    if (line.json && !lock.issingleton) {
        JsonMirror::write_event(
            events_fd, popup_event(QStringLiteral("Duplicate KelvoSync"), QStringLiteral("Exit")));
        return kExitSecondInstance;
    }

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
    for (const auto& text : startup_lines(facts)) logger.info(text);
    if (sysplatform == "linux") logger.info("LOGFILE:" + log_file_path().string());

    // 10.
    cleanup();

    // 12. The application.
    MainApp app(lock.issingleton,
                make_thread_launchers(stats_server_version_request(), system_discovery(workers())),
                settings, toolkitplatform);
    SignalBridge signals_bridge;
    QObject::connect(&signals_bridge, &SignalBridge::stopRequested, &app, &MainApp::kill);
    std::unique_ptr<TerminalMirror> mirror;
    std::unique_ptr<JsonMirror> events;
    std::unique_ptr<RowLog> rowlog;
    QObject::connect(&app, &MainApp::built, &app, [&] {
        rowlog = std::make_unique<RowLog>(*app.syncscreen());
        app.container()->manager()->consolescreen()->set_support_bundle_taker(
            take_bundle_from_menu);
    });
    // SIGUSR1 writes a screenshot of the window, with a display too (a demonstration under a
    // virtual X server is shown that way).
    QObject::connect(&signals_bridge, &SignalBridge::screenshotRequested, &app,
                     [&] { save_screenshot(*app.window(), screenshot_path()); });
    if (headless) {
        QObject::connect(&app, &MainApp::built, &app, [&] {
            if (line.json) {
                events = std::make_unique<JsonMirror>(*app.syncscreen(), events_fd);
                print("OFFSCREEN: JSON lines on standard output; SIGUSR1 writes " +
                      screenshot_path().toStdString());
                return;
            }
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
