/*
 * Reports the sync screen as lines on standard output, saves window pictures, and carries process
 * requests to the UI thread. The mirror listens to the screen for rows coming and going, and to
 * each added row for its changes. Those changes all lead to print_row, which uses the last line
 * kept per port to drop repeats. The signal bridge works apart from this: it queues each request
 * to its own thread and emits the matching signal there.
 */
#include "app/headless.h"

#include <QDir>
#include <QImage>
#include <QTextDocumentFragment>

#include "core/logger.h"
#include "core/system_calls.h"
#include "ui/kelvo_syncer_screen.h"

namespace kelvo {

namespace {

void print_line(const QString& line) {
    write_whole(sys::kStdout, line.toStdString() + "\n");
}

}  // namespace

bool display_missing() {
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    // When set, the variable decides alone: "offscreen" counts as no display even if DISPLAY is
    // set, and "xcb" counts as one even if it is not. The prefix test allows for options after the
    // platform name, as in "offscreen:...".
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
    // Qt takes the image format from the file suffix, so a path without a known one ends in the
    // failure line too.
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
        // Connects without printing the current status; the first ROW line comes with the row's
        // next change.
        watch(row);
    });
    connect(&screen, &KelvoSyncerScreen::rowRemoved, this, [this](const QString& portname) {
        // Forgets the port's last line, so that a sensor plugged into the same port again gets its
        // first status printed even if the text is the same.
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
    // One step in a sync can fire several of these signals; print_row keeps that to one line as
    // long as the text stays the same. The row is the sender, so its connections end with it and
    // the captured pointer is not used afterwards.
    for (auto signal : {&KelvoRow::statusChanged, &KelvoRow::serialChanged,
                        &KelvoRow::usernameChanged, &KelvoRow::progressChanged})
        connect(row, signal, this, [this, row] { print_row(row); });
}

void TerminalMirror::print_row(KelvoRow* row) {
    const QString line = row->statusline();
    // A port not seen before gets an empty entry here, so an empty first status line is not
    // printed.
    QString& last = printed_[row->portname()];
    if (line == last) return;
    last = line;
    print_line(QStringLiteral("ROW ") + line);
}

SignalBridge::SignalBridge(QObject* parent)
    : QObject(parent), requests_([this](ProcessRequest request) {
          // On the requests' own thread: the signals go out on the UI thread.
          QMetaObject::invokeMethod(
              this,
              [this, request] {
                  // Whatever is not a screenshot request counts as a stop. The request is captured
                  // by value because the callback has returned by the time this runs.
                  if (request == ProcessRequest::screenshot)
                      emit screenshotRequested();
                  else
                      emit stopRequested();
              },
              Qt::QueuedConnection);
      }) {}

}  // namespace kelvo
