/*
 * Turns the messages of one queue into the state the sync screen shows. The trigger calls drain(),
 * which hands each message to handle(), and one message can drive several updaters. The sensor map
 * owns the rows, while the list model and the spinner clock refer to the same objects, so adding
 * or removing a row has to touch all three. Popups work the other way: dismissing one posts a
 * message to the application's queue.
 */
#include "ui/kelvo_syncer_screen.h"

#include <QDesktopServices>
#include <QUrl>
#include <vector>

#include "core/build_config.h"
#include "core/text_helpers.h"
#include "ui/markup.h"

namespace kelvo {

namespace {

// A missing key and an explicit null both give the fallback; other values go through value_text().
QString text_of(const Json& msg, const char* key, const QString& fallback) {
    auto it = msg.find(key);
    if (it == msg.end() || it->is_null()) return fallback;
    return QString::fromStdString(value_text(*it));
}

}  // namespace

KelvoSyncerScreen::KelvoSyncerScreen(QObject* parent)
    : ScreenBase("kelvosyncerscreen", parent),
      url_opener_([](const QString& url) { QDesktopServices::openUrl(QUrl(url)); }),
      trigger_([this] { drain(); }) {
    qnet_.newQueue("kelvosyncerscreen", trigger_.callback());
}

KelvoSyncerScreen::~KelvoSyncerScreen() {
    // The rows are created without a parent, so no QObject tree would delete them.
    for (auto& [portid, tup] : kelvosensortups_) delete tup.row;
}

void KelvoSyncerScreen::drain() {
    for (auto& msg : qnet_.gets("kelvosyncerscreen")) handle(msg);
}

// An exception skips the remaining keys of this message, but drain() goes on to the next one.
// known is set before each updater runs, so a failing message is logged as an error and not also
// as ignored.
void KelvoSyncerScreen::handle(const Json& msg) {
    if (!msg.is_object()) {
        debug("ignored message " + msg.dump());
        return;
    }
    bool known = msg.contains("kelvosensorinfo");
    try {
        if (auto it = msg.find("loadingoverlay"); it != msg.end()) {
            known = true;
            if (*it == "show")
                show_loadingoverlay(
                    text_of(msg, "loadingoverlaystatus", QStringLiteral("Loading...")));
            else if (*it == "dismiss")
                dismiss_loadingoverlay();
        }
        if (msg.contains("notifypopup")) {
            known = true;
            open_notifypopup(text_of(msg, "notifytitle", QStringLiteral("Title")),
                             text_of(msg, "notifybuttontext", QStringLiteral("Continue")));
        }
        if (auto it = msg.find("kelvosensors"); it != msg.end()) {
            known = true;
            update_kelvosensors(*it);
        }
        if (auto it = msg.find("kelvosync_upgrade_version"); it != msg.end()) {
            known = true;
            update_kelvosync_upgrade_version(text_of(msg, "kelvosync_upgrade_version", {}));
        }
    } catch (const std::exception& e) {
        error(std::string("message failed: ") + e.what());
    }
    if (!known) debug("ignored message " + msg.dump());
}

KelvoRow* KelvoSyncerScreen::row(const std::string& portid) const {
    auto it = kelvosensortups_.find(portid);
    return it == kelvosensortups_.end() ? nullptr : it->second.row;
}

void KelvoSyncerScreen::update_kelvosensors(const Json& kelvosensors) {
    if (!kelvosensors.is_object()) throw std::invalid_argument("kelvosensors is not a map");
    // Both lists are filled before anything changes, since erasing inside the loop over the map
    // would break the iteration. With A on p1 and B on p2 held, a message with A on p3 and C gives
    // exiting A, B and entering C, A.
    std::vector<std::string> entering;
    std::vector<std::string> exiting;
    for (const auto& [portid, record] : kelvosensors.items())
        if (!kelvosensortups_.count(portid)) entering.push_back(portid);
    for (const auto& [portid, tup] : kelvosensortups_) {
        if (!kelvosensors.contains(portid)) {
            exiting.push_back(portid);
        } else if (record_portname(kelvosensors.at(portid)) != tup.row->portname()) {
            // The same sensor back on another port: its worker talks to the new port's row
            // queue, so the old row would stand still.
            exiting.push_back(portid);
            entering.push_back(portid);
        }
    }

    if (!entering.empty() || !exiting.empty()) {
        // Exits run first because a sensor that changed port is in both lists: adding it first
        // would overwrite the pointer to its old row.
        for (const auto& portid : exiting) {
            KelvoRow* gone = kelvosensortups_[portid].row;
            kelvosensortups_.erase(portid);
            gone->retire();
            // Done after retire(), so that a spinner change raised there cannot leave the row
            // turning.
            spinner_clock_.set_turning(gone, false);
            rows_.remove(gone);
            emit rowRemoved(gone->portname());
            gone->deleteLater();
        }
        for (const auto& portid : entering) {
            auto* added = new KelvoRow(kelvosensors.at(portid));
            kelvosensortups_[portid] = KelvoSensorTup{kelvosensors.at(portid), added};
            watch_spinners(added);
            rows_.append(added);
            emit rowAdded(added);
        }
        // The list keeps its height when rows only go: it grows with the rows, never shrinks.
        if (!entering.empty()) {
            // Taken from the current count: three rows give 75, two leaving keep it at 75, and one
            // more arriving then gives 2 * 25 = 50.
            scrollbox_height_ = row_height_dp * static_cast<double>(rows_.rows().size());
            emit scrollbox_heightChanged();
        }
    }
    // An empty map does not count as a first sensor. The flag is never cleared, so the notice row
    // stays away when all sensors go.
    if (!kelvosensors.empty() && !didremovenextstepnotifyrow_) {
        didremovenextstepnotifyrow_ = true;
        emit didremovenextstepnotifyrowChanged();
    }
}

void KelvoSyncerScreen::watch_spinners(KelvoRow* row) {
    const auto follow = [this, row] {
        spinner_clock_.set_turning(row, row->status_spinning() || row->hr_spinning());
    };
    connect(row, &KelvoRow::status_spinnerChanged, this, follow);
    connect(row, &KelvoRow::hr_spinnerChanged, this, follow);
    // Picks up spinners that were already on before the signals were connected.
    follow();
}

void KelvoSyncerScreen::update_kelvosync_upgrade_version(const QString& version) {
    // An empty version, which a null in the message also gives, clears the link. Escaping keeps
    // brackets in the version from being read as tags.
    const QString text = version.isEmpty()
                             ? QString()
                             : QStringLiteral("[u][ref=link]Click here to upgrade (v%1)[/ref][/u]")
                                   .arg(escape_markup(version));
    if (text == upgrade_text_) return;
    upgrade_text_ = text;
    emit upgrade_textChanged();
}

QString KelvoSyncerScreen::upgrade_html() const {
    return markup_to_html(upgrade_text_);
}

void KelvoSyncerScreen::on_upgrade_press() {
    if (upgrade_text_.isEmpty()) return;
    logger_.info("UPGRADE CLICKED");
    if (url_opener_) url_opener_(QString::fromStdString(buildconfig().upgradeurl));
}

void KelvoSyncerScreen::open_notifypopup(const QString& title, const QString& buttontext) {
    auto popup =
        std::make_unique<NotifyPopup>(title, NotifyPopup::exclamation_icon, buttontext, [this] {
            qnet_.put("mainapp", Json{{"kill", "kill"}});
        });
    // The plain pointer is taken before the move below empties popup; it also identifies the entry
    // to remove.
    NotifyPopup* opened = popup.get();
    connect(opened, &NotifyPopup::dismissed, this, [this, opened] {
        for (auto it = popups_.begin(); it != popups_.end(); ++it) {
            if (it->get() != opened) continue;
            // The popup is still inside its own dismiss() while this runs, so it must outlive the
            // signal; deleteLater() leaves the deletion to the event loop.
            it->release()->deleteLater();
            popups_.erase(it);
            emit popupsChanged();
            return;
        }
    });
    popups_.push_back(std::move(popup));
    emit popupsChanged();
    emit popupOpened(opened);
}

QList<QObject*> KelvoSyncerScreen::popups() const {
    QList<QObject*> out;
    for (const auto& popup : popups_) out.append(popup.get());
    return out;
}

QString KelvoSyncerScreen::version_text() const {
    return QString::fromStdString(buildconfig().versionlabel());
}

QString KelvoSyncerScreen::copyright_text() const {
    return QStringLiteral("\u00a9 ") + QString::fromStdString(buildconfig().ownername);
}

}  // namespace kelvo
