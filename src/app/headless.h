#pragma once
// Running without a display: the window renders offscreen, every row's status line goes to
// the terminal as it changes, and a screenshot of the window is written on SIGUSR1 and at
// exit. SIGINT and SIGTERM stop the application the ordinary way (with or without display).
#include <QObject>
#include <QQuickWindow>
#include <QString>
#include <map>
#include <memory>

#include "core/process_requests.h"

namespace kelvo {

class KelvoSyncerScreen;
class KelvoRow;

// True when no display is there to open a window on. QT_QPA_PLATFORM decides when it is set;
// otherwise DISPLAY and WAYLAND_DISPLAY do.
bool display_missing();

// Where screenshots go: KELVOSYNC_SCREENSHOT, else "kelvosync-screenshot.png" in the working
// directory.
QString screenshot_path();
// Writes the window's picture; prints "SCREENSHOT <path>" or the failure.
bool save_screenshot(QQuickWindow& window, const QString& path);

// Prints rows, popups and the upgrade link of the sync screen as they change.
class TerminalMirror : public QObject {
    Q_OBJECT
  public:
    explicit TerminalMirror(KelvoSyncerScreen& screen, QObject* parent = nullptr);

  private:
    void watch(KelvoRow* row);
    void print_row(KelvoRow* row);
    std::map<QString, QString> printed_;  // port name -> last line printed
};

// Turns the process's requests (SIGINT, SIGTERM and SIGUSR1, or the Windows console's
// Ctrl+C) into Qt signals on the UI thread.
class SignalBridge : public QObject {
    Q_OBJECT
  public:
    explicit SignalBridge(QObject* parent = nullptr);

  signals:
    void stopRequested();
    void screenshotRequested();

  private:
    ProcessRequests requests_;
};

}  // namespace kelvo
