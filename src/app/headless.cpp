#include "app/headless.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QDir>
#include <QImage>
#include <QTextDocumentFragment>
#include <csignal>

#include "core/logger.h"
#include "ui/kelvo_syncer_screen.h"

namespace kelvo {

namespace {

void print_line(const QString& line) {
    write_whole(STDOUT_FILENO, line.toStdString() + "\n");
}

int signal_fds[2] = {-1, -1};

extern "C" void forward_signal(int number) {
    const char byte = static_cast<char>(number);
    const int saved = errno;
    [[maybe_unused]] const ssize_t n = ::write(signal_fds[1], &byte, 1);
    errno = saved;
}

}  // namespace

bool display_missing() {
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (!platform.isEmpty())
        return platform.startsWith("offscreen") || platform.startsWith("minimal");
    return qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

QString screenshot_path() {
    const QString path = qEnvironmentVariable("KELVOSYNC_SCREENSHOT");
    return path.isEmpty() ? QDir::current().filePath(QStringLiteral("kelvosync-screenshot.png"))
                          : path;
}

bool save_screenshot(QQuickWindow& window, const QString& path) {
    const QImage picture = window.grabWindow();
    if (picture.isNull() || !picture.save(path)) {
        print_line(QStringLiteral("SCREENSHOT FAILED ") + path);
        return false;
    }
    print_line(QStringLiteral("SCREENSHOT ") + path);
    return true;
}

TerminalMirror::TerminalMirror(KelvoSyncerScreen& screen, QObject* parent) : QObject(parent) {
    connect(&screen, &KelvoSyncerScreen::rowAdded, this, [this](KelvoRow* row) {
        print_line(QStringLiteral("ROW+ ") + row->portname());
        watch(row);
    });
    connect(&screen, &KelvoSyncerScreen::rowRemoved, this, [this](const QString& portname) {
        printed_.erase(portname);
        print_line(QStringLiteral("ROW- ") + portname);
    });
    connect(&screen, &KelvoSyncerScreen::didremovenextstepnotifyrowChanged, this,
            [] { print_line(QStringLiteral("NOTICE hidden")); });
    connect(&screen, &KelvoSyncerScreen::popupOpened, this, [](NotifyPopup* popup) {
        print_line(QStringLiteral("POPUP ") + popup->title() + QStringLiteral(" [") +
                   popup->buttontext() + QStringLiteral("]"));
    });
    connect(&screen, &KelvoSyncerScreen::upgrade_textChanged, this, [&screen] {
        if (!screen.upgrade_text().isEmpty())
            print_line(QStringLiteral("UPGRADE ") +
                       QTextDocumentFragment::fromHtml(screen.upgrade_html()).toPlainText());
    });
}

void TerminalMirror::watch(KelvoRow* row) {
    for (auto signal : {&KelvoRow::statusChanged, &KelvoRow::serialChanged,
                        &KelvoRow::usernameChanged, &KelvoRow::progressChanged})
        connect(row, signal, this, [this, row] { print_row(row); });
}

void TerminalMirror::print_row(KelvoRow* row) {
    const QString line = row->statusline();
    QString& last = printed_[row->portname()];
    if (line == last) return;
    last = line;
    print_line(QStringLiteral("ROW ") + line);
}

SignalBridge::SignalBridge(QObject* parent) : QObject(parent) {
    if (signal_fds[0] < 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signal_fds) != 0)
        return;
    ::fcntl(signal_fds[1], F_SETFL, O_NONBLOCK);
    notifier_ = std::make_unique<QSocketNotifier>(signal_fds[0], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
        char byte = 0;
        if (::read(signal_fds[0], &byte, 1) != 1) return;
        if (byte == SIGUSR1)
            emit screenshotRequested();
        else
            emit stopRequested();
    });
    struct sigaction action = {};
    action.sa_handler = forward_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : {SIGINT, SIGTERM, SIGUSR1}) ::sigaction(number, &action, nullptr);
}

SignalBridge::~SignalBridge() {
    for (int number : {SIGINT, SIGTERM, SIGUSR1}) ::signal(number, SIG_DFL);
}

}  // namespace kelvo
