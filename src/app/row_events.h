#pragma once
// Row events for programs and for the log file.
//
// JsonMirror (kelvosync --json): one JSON object per line for every row event, for station
// scripts:
//   {"event": "row", "port", "serial", "owner", "progress", "status", "data"}
//   {"event": "row-gone", "port"}
//   {"event": "popup", "title", "button"}
//   {"event": "upgrade", "version"}
// serial and owner are null until the sensor told them; data is what the sensor's memory
// holds ("unknown", "kept", "uploaded", "erased", as its row has it).
//
// RowLog: every row's line as it changes, and its going, into the log file only (the
// terminal keeps its own lines), so that a support bundle can show the last row lines.
#include <QObject>
#include <QString>
#include <map>
#include <string>

#include "core/json.h"

namespace kelvo {

class KelvoSyncerScreen;
class KelvoRow;
class NotifyPopup;

Json row_event(const KelvoRow& row);
Json row_gone_event(const QString& portname);
Json popup_event(const QString& title, const QString& button);
// The version of an upgrade link's text ("...upgrade (v5.2.0)..."); empty when none.
QString upgrade_version(const QString& upgrade_text);

class JsonMirror : public QObject {
    Q_OBJECT
  public:
    // Lines go to the file descriptor fd (standard output as it was at start).
    JsonMirror(KelvoSyncerScreen& screen, int fd, QObject* parent = nullptr);

    // One event as one line.
    static void write_event(int fd, const Json& event);

  private:
    void watch(KelvoRow* row);
    void print_row(KelvoRow* row);
    int fd_;
    std::map<QString, std::string> printed_;  // port -> last row line printed
};

class RowLog : public QObject {
    Q_OBJECT
  public:
    explicit RowLog(KelvoSyncerScreen& screen, QObject* parent = nullptr);

    // "ROW <statusline> | data <data>" as the log file keeps it.
    static std::string line(const KelvoRow& row);

  private:
    void watch(KelvoRow* row);
    std::map<QString, std::string> written_;
};

}  // namespace kelvo
