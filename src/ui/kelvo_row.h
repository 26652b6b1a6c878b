#pragma once
// One sensor's row: serial number, owner, status, progress, the two spinners, the heart-rate
// toggle and the flash button. The sensor's state machine drives it with call messages in
// "row_<port>"; the row sends the user's presses to "dev_<port>". The row holds the values
// its layout draws; the layout runs the animations (spinner turns, colour fades, the blink).
#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <memory>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/logger.h"
#include "core/queue_network.h"
#include "ui/toggle_switch.h"
#include "ui/ui_trigger.h"

namespace kelvo {

class KelvoRow : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("created by the sync screen")
    Q_PROPERTY(QString portname READ portname CONSTANT)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(QString serial READ serial NOTIFY serialChanged)
    Q_PROPERTY(QString username READ username NOTIFY usernameChanged)
    Q_PROPERTY(double progress READ progress NOTIFY progressChanged)
    // What the sensor's memory holds, as its clearance guard reports it: "unknown" (nothing
    // reported yet), "kept", "uploaded" or "erased".
    Q_PROPERTY(QString data READ data NOTIFY dataChanged)
    Q_PROPERTY(bool status_spinning READ status_spinning NOTIFY status_spinnerChanged)
    Q_PROPERTY(double status_prog_alpha READ status_prog_alpha NOTIFY status_spinnerChanged)
    Q_PROPERTY(bool hr_spinning READ hr_spinning NOTIFY hr_spinnerChanged)
    Q_PROPERTY(double hr_prog_alpha READ hr_prog_alpha NOTIFY hr_spinnerChanged)
    Q_PROPERTY(QColor hr_prog_color READ hr_prog_color NOTIFY hr_spinnerChanged)
    Q_PROPERTY(QVariant hr_en READ hr_en_variant NOTIFY hr_enChanged)
    Q_PROPERTY(QVariant flashid_en READ flashid_en_variant NOTIFY flashidChanged)
    Q_PROPERTY(double flashid_alpha READ flashid_alpha NOTIFY flashidChanged)
    Q_PROPERTY(QColor flashid_color READ flashid_color NOTIFY flashidChanged)
    // While true the flash icon blinks between transparent and flashid_alpha.
    Q_PROPERTY(bool flashid_blinking READ flashid_blinking NOTIFY flashidChanged)
    // "flashing" while a flash identification runs, "idle" otherwise.
    Q_PROPERTY(QString flashid_icon READ flashid_icon NOTIFY flashidChanged)
    Q_PROPERTY(kelvo::ToggleSwitch* hr_toggle READ hr_toggle CONSTANT)

  public:
    static constexpr int username_chars = 21;
    static constexpr int flash_seconds = 5;

    // record: the sensor record of discovery; its "commport" names the row's queues.
    explicit KelvoRow(Json record, QObject* parent = nullptr);

    // Row operations (the call messages of "row_<port>").
    void set_status(const Json& status);
    void set_serial(const Json& serial);
    void set_username(const Json& username);
    void set_progress(double progress);
    void set_status_spinner(bool spin_en);
    void set_hr_spinner(bool spin_en);
    void set_hr_status(std::optional<bool> is_en = false, bool is_paired = false);
    void set_flashid_en(std::optional<bool> en);
    // One of "kept", "uploaded", "erased"; anything else is refused (std::invalid_argument).
    void set_data(const Json& data);

    // Presses.
    Q_INVOKABLE void on_flashid_press();
    Q_INVOKABLE void on_hr_toggle();

    void start_flash();
    Q_INVOKABLE void stop_flash();

    // The row left the screen: it takes no further messages and ends a running flash.
    void retire();

    // Handles every message waiting in the row queue (the UI trigger calls it).
    void drain();
    // One call message; unknown operations are logged and ignored.
    void handle(const Json& msg);

    const Json& record() const { return record_; }
    const std::string& rowqueue() const { return rowqueue_; }
    const std::string& fsmqueue() const { return fsmqueue_; }
    QString portname() const { return portname_; }
    QString status() const { return status_; }
    QString serial() const { return serial_; }
    QString username() const { return username_; }
    double progress() const { return progress_; }
    QString data() const { return data_; }
    bool status_spinning() const { return status_spinning_; }
    double status_prog_alpha() const { return status_prog_alpha_; }
    bool hr_spinning() const { return hr_spinning_; }
    double hr_prog_alpha() const { return hr_prog_alpha_; }
    QColor hr_prog_color() const { return hr_prog_color_; }
    std::optional<bool> hr_en() const { return hr_en_; }
    std::optional<bool> flashid_en() const { return flashid_en_; }
    double flashid_alpha() const { return flashid_alpha_; }
    QColor flashid_color() const { return flashid_color_; }
    bool flashid_blinking() const { return flashid_blinking_; }
    QString flashid_icon() const {
        return flashid_flashing_ ? QStringLiteral("flashing") : QStringLiteral("idle");
    }
    bool flash_pending() const { return flash_end_.isActive(); }
    ToggleSwitch* hr_toggle() { return &hr_toggle_; }

    // One line for a terminal: port, serial, owner, progress and status.
    QString statusline() const;

  signals:
    void statusChanged();
    void serialChanged();
    void usernameChanged();
    void progressChanged();
    void dataChanged();
    void status_spinnerChanged();
    void hr_spinnerChanged();
    void hr_enChanged();
    void flashidChanged();

  private:
    enum class Change : unsigned {
        Status,
        Serial,
        Username,
        Progress,
        StatusSpinner,
        HrSpinner,
        HrEn,
        Flashid,
        Data,
        Count
    };
    // Emits the change signal now, or once at the end of the running drain.
    void changed(Change change);
    void notify(Change change);

    static QVariant optional_variant(std::optional<bool> value) {
        return value ? QVariant(*value) : QVariant();
    }
    QVariant hr_en_variant() const { return optional_variant(hr_en_); }
    QVariant flashid_en_variant() const { return optional_variant(flashid_en_); }
    void stop_hr_spinner();
    void register_operations();

    QueueNetwork& qnet_;
    Logger logger_{"KelvoRow"};
    Json record_;
    QString portname_;
    std::string rowqueue_;
    std::string fsmqueue_;
    CallDispatcher operations_;

    QString status_;
    QString serial_;
    QString username_;
    double progress_ = 0;
    QString data_ = QStringLiteral("unknown");
    bool status_spinning_ = false;
    double status_prog_alpha_ = 0.2;
    bool hr_spinning_ = false;
    double hr_prog_alpha_ = 0.0;
    QColor hr_prog_color_ = QColor::fromRgbF(1, 1, 1, 0);
    std::optional<bool> hr_en_;
    std::optional<bool> flashid_en_;
    double flashid_alpha_ = 0;
    QColor flashid_color_ = QColor::fromRgbF(1, 1, 1, 0);
    bool flashid_blinking_ = false;
    bool flashid_flashing_ = false;
    bool batching_ = false;
    unsigned pending_changes_ = 0;
    QTimer flash_end_;
    ToggleSwitch hr_toggle_;
    std::unique_ptr<UiTrigger> trigger_;
};

// The port name a sensor record gives its row ("commport", else its port id).
QString record_portname(const Json& record);

}  // namespace kelvo
