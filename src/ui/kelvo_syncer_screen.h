#pragma once
// The main screen: one row per attached sensor, a notice row until the first sensor comes,
// the version and owner labels and the upgrade link. It never polls: it reacts to its queue
// "kelvosyncerscreen" (discovery, the version check, the state machines, the application).
#include <QtQml/qqmlregistration.h>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/json.h"
#include "ui/kelvo_row.h"
#include "ui/loading_overlay.h"
#include "ui/notify_popup.h"
#include "ui/row_list_model.h"
#include "ui/screen_base.h"
#include "ui/spinner_clock.h"
#include "ui/ui_trigger.h"

namespace kelvo {

// A sensor record of discovery and the row that shows it.
struct KelvoSensorTup {
    Json kelvosensor;
    KelvoRow* row = nullptr;
};

class KelvoSyncerScreen : public ScreenBase, public LoadingOverlayPlugin {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("created by the manager")
    Q_PROPERTY(QAbstractListModel* rows READ rows CONSTANT)
    // scrollbox_id's height: 25 density-independent pixels per row after the last addition.
    Q_PROPERTY(double scrollbox_height READ scrollbox_height NOTIFY scrollbox_heightChanged)
    Q_PROPERTY(bool didremovenextstepnotifyrow READ didremovenextstepnotifyrow NOTIFY
                   didremovenextstepnotifyrowChanged)
    // upgradelbl_id's text, in label markup, and the same as styled text for the layout.
    Q_PROPERTY(QString upgrade_text READ upgrade_text NOTIFY upgrade_textChanged)
    Q_PROPERTY(QString upgrade_html READ upgrade_html NOTIFY upgrade_textChanged)
    Q_PROPERTY(QString version_text READ version_text CONSTANT)
    Q_PROPERTY(QString copyright_text READ copyright_text CONSTANT)
    Q_PROPERTY(
        kelvo::LoadingOverlay* loadingoverlay READ loadingoverlay NOTIFY loadingoverlayChanged)
    Q_PROPERTY(QList<QObject*> popups READ popups NOTIFY popupsChanged)
    // The stepped turn of the rows' spinners.
    Q_PROPERTY(kelvo::SpinnerClock* spinner_clock READ spinner_clock CONSTANT)

  public:
    static constexpr double row_height_dp = 25;
    using UrlOpener = std::function<void(const QString&)>;

    explicit KelvoSyncerScreen(QObject* parent = nullptr);
    ~KelvoSyncerScreen() override;

    // Handles every message waiting in the queue (the UI trigger calls it).
    void drain();
    void handle(const Json& msg);

    void update_kelvosensors(const Json& kelvosensors);
    void update_kelvosync_upgrade_version(const QString& version);
    void open_notifypopup(const QString& title, const QString& buttontext);

    // The one press handler of the upgrade link.
    Q_INVOKABLE void on_upgrade_press();
    // How the download page is opened (the system's browser; tests record the call).
    void set_url_opener(UrlOpener opener) { url_opener_ = std::move(opener); }

    QAbstractListModel* rows() { return &rows_; }
    const RowListModel& rowlist() const { return rows_; }
    KelvoRow* row(const std::string& portid) const;
    const std::map<std::string, KelvoSensorTup>& kelvosensortups() const {
        return kelvosensortups_;
    }
    double scrollbox_height() const { return scrollbox_height_; }
    bool didremovenextstepnotifyrow() const { return didremovenextstepnotifyrow_; }
    const QString& upgrade_text() const { return upgrade_text_; }
    QString upgrade_html() const;
    QString version_text() const;
    QString copyright_text() const;
    QList<QObject*> popups() const;
    SpinnerClock* spinner_clock() { return &spinner_clock_; }

  signals:
    void scrollbox_heightChanged();
    void didremovenextstepnotifyrowChanged();
    void upgrade_textChanged();
    void loadingoverlayChanged();
    void popupsChanged();
    void rowAdded(kelvo::KelvoRow* row);
    void rowRemoved(const QString& portname);
    void popupOpened(kelvo::NotifyPopup* popup);

  protected:
    void loadingoverlay_changed() override { emit loadingoverlayChanged(); }

  private:
    void watch_spinners(KelvoRow* row);

    SpinnerClock spinner_clock_;
    RowListModel rows_;  // display order: the order in which the rows were added
    std::map<std::string, KelvoSensorTup> kelvosensortups_;
    double scrollbox_height_ = 0;
    bool didremovenextstepnotifyrow_ = false;
    QString upgrade_text_;
    UrlOpener url_opener_;
    std::vector<std::unique_ptr<NotifyPopup>> popups_;
    UiTrigger trigger_;
};

}  // namespace kelvo
