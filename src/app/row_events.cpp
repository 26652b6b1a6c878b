/*
 * Turns the sync screen's signals into text lines, as JSON on a file descriptor and as plain rows
 * in the log file. Both classes watch a row from rowAdded on, rebuild its whole line at each
 * change and compare it with the last one kept for that port. Only a line that differs is written,
 * and rowRemoved drops the kept line.
 */
#include "app/row_events.h"

#include "core/log_file.h"
#include "core/logger.h"
#include "engine/support_bundle.h"
#include "ui/kelvo_row.h"
#include "ui/kelvo_syncer_screen.h"

namespace kelvo {

namespace {

Json text_or_null(const QString& text) {
    return text.isEmpty() ? Json() : Json(text.toStdString());
}

// Whole values become integers in the JSON: 40.0 is written as 40, while 12.5 stays as it is.
Json number(double value) {
    if (value == static_cast<double>(static_cast<long long>(value)))
        return Json(static_cast<long long>(value));
    return Json(value);
}

// The row's shown values changed: one connection per value.
template <typename Handler>
void on_row_change(QObject* receiver, KelvoRow* row, Handler handler) {
    // The receiver is the connection's context, so destroying either it or the row ends the
    // connection and the captured row pointer is not used afterwards.
    for (auto signal :
         {&KelvoRow::statusChanged, &KelvoRow::serialChanged, &KelvoRow::usernameChanged,
          &KelvoRow::progressChanged, &KelvoRow::dataChanged})
        QObject::connect(row, signal, receiver, [row, handler] { handler(row); });
}

}  // namespace

Json row_event(const KelvoRow& row) {
    return Json{{"event", "row"},
                {"port", row.portname().toStdString()},
                {"serial", text_or_null(row.serial())},
                {"owner", text_or_null(row.username())},
                {"progress", number(row.progress())},
                {"status", text_or_null(row.status())},
                {"data", row.data().toStdString()}};
}

Json row_gone_event(const QString& portname) {
    return Json{{"event", "row-gone"}, {"port", portname.toStdString()}};
}

Json popup_event(const QString& title, const QString& button) {
    return Json{
        {"event", "popup"}, {"title", title.toStdString()}, {"button", button.toStdString()}};
}

QString upgrade_version(const QString& upgrade_text) {
    static const QString start = QStringLiteral("(v");
    // The last "(v" counts, so an earlier one in the text is passed over. For "upgrade (v5.2.0)"
    // from is 8 and to is 15, and mid(10, 5) gives "5.2.0".
    const auto from = upgrade_text.lastIndexOf(start);
    if (from < 0) return {};
    const auto to = upgrade_text.indexOf(QLatin1Char(')'), from);
    if (to < 0) return {};
    return upgrade_text.mid(from + start.size(), to - from - start.size());
}

JsonMirror::JsonMirror(KelvoSyncerScreen& screen, int fd, QObject* parent)
    : QObject(parent), fd_(fd) {
    connect(&screen, &KelvoSyncerScreen::rowAdded, this, [this](KelvoRow* row) {
        watch(row);
        // Printed at once, since a row may show values before its first change signal.
        print_row(row);
    });
    connect(&screen, &KelvoSyncerScreen::rowRemoved, this, [this](const QString& portname) {
        // Forgetting the line lets a port that comes back print its row again, even with the same
        // values.
        printed_.erase(portname);
        write_event(fd_, row_gone_event(portname));
    });
    connect(&screen, &KelvoSyncerScreen::popupOpened, this, [this](NotifyPopup* popup) {
        write_event(fd_, popup_event(popup->title(), popup->buttontext()));
    });
    connect(&screen, &KelvoSyncerScreen::upgrade_textChanged, this, [this, &screen] {
        const QString version = upgrade_version(screen.upgrade_text());
        if (!version.isEmpty())
            write_event(fd_, Json{{"event", "upgrade"}, {"version", version.toStdString()}});
    });
}

void JsonMirror::write_event(int fd, const Json& event) {
    // An indent of -1 keeps the event on one line, and the replace handler substitutes invalid
    // UTF-8 where dump() would otherwise throw.
    write_whole(fd, event.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
}

void JsonMirror::watch(KelvoRow* row) {
    on_row_change(this, row, [this](KelvoRow* changed) { print_row(changed); });
}

void JsonMirror::print_row(KelvoRow* row) {
    const std::string line = row_event(*row).dump(-1, ' ', false, Json::error_handler_t::replace);
    // A new port starts with an empty string here, which no JSON line equals, so its first line is
    // written.
    std::string& last = printed_[row->portname()];
    if (line == last) return;
    last = line;
    write_whole(fd_, line + "\n");
}

RowLog::RowLog(KelvoSyncerScreen& screen, QObject* parent) : QObject(parent) {
    // Unlike JsonMirror, this writes nothing when the row appears; its first log line comes with
    // the first change.
    connect(&screen, &KelvoSyncerScreen::rowAdded, this, [this](KelvoRow* row) { watch(row); });
    connect(&screen, &KelvoSyncerScreen::rowRemoved, this, [this](const QString& portname) {
        written_.erase(portname);
        copy_to_log_file(kRowGoneLogPrefix + portname.toStdString() + "\n");
    });
}

std::string RowLog::line(const KelvoRow& row) {
    return kRowLogPrefix + row.statusline().toStdString() + " | data " + row.data().toStdString();
}

void RowLog::watch(KelvoRow* row) {
    on_row_change(this, row, [this](KelvoRow* changed) {
        const std::string text = line(*changed);
        std::string& last = written_[changed->portname()];
        // Several signals can lead to the same text, and repeats are kept out of the log.
        if (text == last) return;
        last = text;
        copy_to_log_file(text + "\n");
    });
}

}  // namespace kelvo
