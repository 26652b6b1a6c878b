/*
 * Keeps the displayed state of one sensor row and links it to two queues. Incoming call messages
 * are looked up by name in a dispatcher, whose entries unpack the JSON arguments and call the
 * setters. Setters report through changed, which signals at once or, during a drain, collects bits
 * that are signalled together at the end. Presses go the other way, as calls put on the state
 * machine's queue. The operations must be registered before the row queue is opened.
 */
#include "ui/kelvo_row.h"

#include <unistd.h>
#include <cmath>
#include <utility>

#include "core/text_helpers.h"

namespace kelvo {

namespace {

// Positional argument `index`, else the named one, else the fallback.
Json argument(const Json& args, const Json& kwargs, std::size_t index, const char* name,
              Json fallback = nullptr) {
    // A positional value wins over a named one, and a positional null is returned as null, not
    // replaced by the fallback.
    if (args.is_array() && index < args.size()) return args[index];
    if (kwargs.is_object()) {
        if (auto it = kwargs.find(name); it != kwargs.end()) return *it;
    }
    return fallback;
}

// The value as a condition, the way the state machines mean it (null, 0, "" are false).
bool truthy(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0;
    if (value.is_string()) return !value.get_ref<const std::string&>().empty();
    if (value.is_null()) return false;
    return !value.empty();
}

// Null stays a third state, apart from false; the setters draw the two differently.
std::optional<bool> tristate(const Json& value) {
    if (value.is_null()) return std::nullopt;
    return truthy(value);
}

QString text_form(const Json& value) {
    return QString::fromStdString(value_text(value));
}

QString first_chars(const QString& text, int count) {
    // Characters, not UTF-16 units: a name is never cut inside a surrogate pair.
    const QList<uint> chars = text.toUcs4();
    // With a count of 21, twenty letters and one emoji come to 22 UTF-16 units but 21 characters,
    // so the text is returned whole.
    if (chars.size() <= count) return text;
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(chars.constData()), count);
}

}  // namespace

// The first non-empty string of the two keys wins, and a record that is itself a string is its own
// port name. Otherwise the name is empty, and the queues would be just "row_" and "dev_".
QString record_portname(const Json& record) {
    if (record.is_object()) {
        for (const char* key : {"commport", "portid"}) {
            auto it = record.find(key);
            if (it != record.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
                return QString::fromStdString(it->get<std::string>());
        }
    }
    if (record.is_string()) return QString::fromStdString(record.get<std::string>());
    return {};
}

// Members are initialised in the order the header declares them, so record_ must stay ahead of
// portname_, and portname_ ahead of both queue names.
KelvoRow::KelvoRow(Json record, QObject* parent)
    : QObject(parent),
      qnet_(qnet()),
      record_(std::move(record)),
      portname_(record_portname(record_)),
      rowqueue_("row_" + portname_.toStdString()),
      fsmqueue_("dev_" + portname_.toStdString()),
      trigger_(std::make_unique<UiTrigger>([this] { drain(); })) {
    register_operations();
    flash_end_.setSingleShot(true);
    flash_end_.setInterval(flash_seconds * 1000);
    connect(&flash_end_, &QTimer::timeout, this, &KelvoRow::stop_flash);
    // Opened only now, so that the first message already finds its operation registered.
    qnet_.newQueue(rowqueue_, trigger_->callback());
    // Both features start as unknown, which gives their icons an alpha of 0.
    set_flashid_en(std::nullopt);
    set_hr_status(std::nullopt, false);
}

// The strings are the names that callers put in their messages, so renaming one cuts off its
// senders. Exceptions thrown in these entries end in handle, which logs them.
void KelvoRow::register_operations() {
    operations_.add("set_status", [this](const Json& a, const Json& k) {
        set_status(argument(a, k, 0, "status"));
    });
    operations_.add("set_serial", [this](const Json& a, const Json& k) {
        set_serial(argument(a, k, 0, "serial"));
    });
    operations_.add("set_username", [this](const Json& a, const Json& k) {
        set_username(argument(a, k, 0, "username"));
    });
    operations_.add("set_progress", [this](const Json& a, const Json& k) {
        const Json progress = argument(a, k, 0, "progress");
        // Refused before the setter runs, so the progress shown stays as it was.
        if (!progress.is_number())
            throw std::invalid_argument("progress is not a number: " + progress.dump());
        set_progress(progress.get<double>());
    });
    operations_.add("set_status_spinner", [this](const Json& a, const Json& k) {
        set_status_spinner(truthy(argument(a, k, 0, "spin_en")));
    });
    operations_.add("set_hr_spinner", [this](const Json& a, const Json& k) {
        set_hr_spinner(truthy(argument(a, k, 0, "spin_en")));
    });
    operations_.add("set_hr_status", [this](const Json& a, const Json& k) {
        // A missing is_en means false, while an explicit null means unknown.
        set_hr_status(tristate(argument(a, k, 0, "is_en", false)),
                      truthy(argument(a, k, 1, "is_paired", false)));
    });
    operations_.add("set_flashid_en", [this](const Json& a, const Json& k) {
        set_flashid_en(tristate(argument(a, k, 0, "en")));
    });
    operations_.add("set_data",
                    [this](const Json& a, const Json& k) { set_data(argument(a, k, 0, "data")); });
}

// Removes the two things that call back into the row by themselves: the trigger bound to drain and
// the timer bound to stop_flash.
void KelvoRow::retire() {
    trigger_.reset();
    flash_end_.stop();
}

void KelvoRow::drain() {
    // A burst of calls changes each shown value many times; the layout hears of each value
    // once, after the drain, so a frame's work does not grow with the burst.
    batching_ = true;
    // handle catches standard exceptions, so a malformed message neither loses the rest of the
    // batch nor leaves batching_ set.
    for (auto& msg : qnet_.gets(rowqueue_)) handle(msg);
    batching_ = false;
    // The mask is emptied before any signal goes out, and batching is already off, so a setter
    // called from a slot signals directly.
    const unsigned pending = std::exchange(pending_changes_, 0u);
    // Signals follow the order of Change, not of the messages: a new progress and then a new
    // status give the mask 8 + 1 = 9, and status is signalled first.
    for (unsigned bit = 0; bit < static_cast<unsigned>(Change::Count); ++bit)
        if (pending & (1u << bit)) notify(static_cast<Change>(bit));
}

void KelvoRow::changed(Change change) {
    // Setting the same bit again has no effect, which is what merges repeated changes into one
    // signal.
    if (batching_)
        pending_changes_ |= 1u << static_cast<unsigned>(change);
    else
        notify(change);
}

void KelvoRow::notify(Change change) {
    switch (change) {
        case Change::Status:
            emit statusChanged();
            break;
        case Change::Serial:
            emit serialChanged();
            break;
        case Change::Username:
            emit usernameChanged();
            break;
        case Change::Progress:
            emit progressChanged();
            break;
        case Change::StatusSpinner:
            emit status_spinnerChanged();
            break;
        case Change::HrSpinner:
            emit hr_spinnerChanged();
            break;
        case Change::HrEn:
            emit hr_enChanged();
            break;
        case Change::Flashid:
            emit flashidChanged();
            break;
        case Change::Data:
            emit dataChanged();
            break;
        // Count only bounds the loop in drain and has no signal; a new value belongs before it and
        // needs its own case here.
        case Change::Count:
            break;
    }
}

void KelvoRow::handle(const Json& msg) {
    const auto call = CallMessage::parse(msg);
    // Messages that are not calls are logged and dropped without reaching the dispatcher.
    if (!call) {
        logger_.debug(rowqueue_ + " ignores " + msg.dump());
        return;
    }
    try {
        if (!operations_.dispatch(*call))
            logger_.debug(rowqueue_ + " has no operation " + call->fn);
    } catch (const std::exception& e) {
        // A malformed call from a state machine must not take the interface down.
        logger_.error(rowqueue_ + " " + call->fn + ": " + e.what(), false);
    }
}

void KelvoRow::set_status(const Json& status) {
    // Null and the empty string keep the previous status, but 0 and false go on and are shown as
    // text.
    if (!truthy(status) && (status.is_null() || status.is_string())) return;
    const QString text = text_form(status);
    if (text == status_) return;
    status_ = text;
    changed(Change::Status);
}

void KelvoRow::set_serial(const Json& serial) {
    const QString text = text_form(serial);
    if (text == serial_) return;
    serial_ = text;
    changed(Change::Serial);
}

void KelvoRow::set_username(const Json& username) {
    // Cut before the comparison, so names that differ only after the 21st character cause no
    // signal.
    const QString text = first_chars(text_form(username), username_chars);
    if (text == username_) return;
    username_ = text;
    changed(Change::Username);
}

// The initial "unknown" is refused too, so a row cannot return to it once a state has been
// reported.
void KelvoRow::set_data(const Json& data) {
    // A row never shows more than its sensor's guard reported.
    if (data != "kept" && data != "uploaded" && data != "erased")
        throw std::invalid_argument("not a data state: " + data.dump());
    const QString text = QString::fromStdString(data.get<std::string>());
    if (text == data_) return;
    data_ = text;
    changed(Change::Data);
}

void KelvoRow::set_progress(double progress) {
    // Modulo 101 with the sign of the divisor: 100 is full, 101 empty, 105 shows 4.
    double shown = std::fmod(progress, 101.0);
    // fmod keeps the sign of the dividend: -1 stays -1 and becomes 100 here, so the result lies
    // from 0 up to, but not including, 101.
    if (shown < 0) shown += 101.0;
    if (shown == progress_) return;
    progress_ = shown;
    changed(Change::Progress);
}

void KelvoRow::set_status_spinner(bool spin_en) {
    if (spin_en == status_spinning_) return;
    status_spinning_ = spin_en;
    // Opaque while turning, dimmed at rest; 0.2 is also the member's starting value, so a first
    // call with false can return early.
    status_prog_alpha_ = spin_en ? 1.0 : 0.2;
    changed(Change::StatusSpinner);
}

void KelvoRow::set_hr_spinner(bool spin_en) {
    if (!spin_en) {
        stop_hr_spinner();
        return;
    }
    // A repeated start changes nothing and sends no signal.
    if (hr_spinning_) return;
    hr_spinning_ = true;
    // This tests whether the state is known, not whether it is true: a known false also gives 1.0,
    // and only unknown gives 0.
    hr_prog_alpha_ = hr_en_ ? 1.0 : 0.0;
    hr_prog_color_ = QColor::fromRgbF(0.23f, 0.67f, 0.85f, static_cast<float>(hr_prog_alpha_));
    changed(Change::HrSpinner);
}

void KelvoRow::stop_hr_spinner() {
    // Always runs, so that a change of hr_en shows in the dimmed icon.
    hr_spinning_ = false;
    // Again only an unknown state hides the icon; known true and known false both rest at 0.2.
    hr_prog_alpha_ = hr_en_ ? 0.2 : 0.0;
    hr_prog_color_ = QColor::fromRgbF(1, 1, 1, static_cast<float>(hr_prog_alpha_));
    changed(Change::HrSpinner);
}

void KelvoRow::set_hr_status(std::optional<bool> is_en, bool is_paired) {
    if (hr_en_ != is_en) {
        // Stored before the spinner is touched, because stop_hr_spinner works out its alpha from
        // hr_en_.
        hr_en_ = is_en;
        changed(Change::HrEn);
    }
    hr_toggle_.set_en_state(is_en, is_paired);
    // An empty optional also differs from true, so unknown and false both end the spinner, while
    // true leaves a running one alone.
    if (hr_en_ != true) stop_hr_spinner();
}

void KelvoRow::set_flashid_en(std::optional<bool> en) {
    flashid_en_ = en;
    flashid_blinking_ = false;  // cancels the animations of the icon
    // Unknown is invisible, disabled is dimmed and enabled is opaque. The flash timer and
    // flashid_flashing_ are left alone, so the icon name changes back only in stop_flash.
    flashid_alpha_ = !en ? 0.0 : *en ? 1.0 : 0.2;
    flashid_color_ = QColor::fromRgbF(1, 1, 1, static_cast<float>(flashid_alpha_));
    changed(Change::Flashid);
}

void KelvoRow::on_flashid_press() {
    // Unknown and disabled both ignore the press.
    if (flashid_en_ == true) start_flash();
}

void KelvoRow::on_hr_toggle() {
    write_whole(STDOUT_FILENO, "on_hr_toggle\n");
    // Accepted when enabled, or when known to be disabled while the spinner turns; an unknown
    // state is ignored. The row changes nothing itself and only passes the press on.
    if (hr_en_ == true || (hr_en_ && hr_spinning_)) qnet_.put(fsmqueue_, make_call("hr_toggled"));
}

void KelvoRow::start_flash() {
    // A second press during a flash starts the full five seconds again and sends another request.
    flash_end_.stop();
    flashid_flashing_ = true;
    flashid_blinking_ = true;
    flash_end_.start();
    changed(Change::Flashid);
    // The sensor's side gets the same duration as the row's own timer, so both should stay on one
    // constant.
    qnet_.put(fsmqueue_, make_call("do_flashid", Json::array({flash_seconds})));
}

void KelvoRow::stop_flash() {
    // Needed when the layout calls this before the time is up; otherwise the timer would fire
    // later and signal again.
    flash_end_.stop();
    flashid_flashing_ = false;
    flashid_blinking_ = false;
    // Rebuilt from the stored alpha, so a set_flashid_en received during the flash counts: if
    // disabled meanwhile, the icon ends at 0.2.
    flashid_color_ = QColor::fromRgbF(1, 1, 1, static_cast<float>(flashid_alpha_));
    changed(Change::Flashid);
}

QString KelvoRow::statusline() const {
    // The first arg call fills %1 to %3 together, then progress takes %4 and status %5; the
    // percent sign after %4 is literal. A new row on /dev/ttyUSB0 reads "/dev/ttyUSB0 | - | - | 0%
    // | ".
    return QStringLiteral("%1 | %2 | %3 | %4% | %5")
        .arg(portname_, serial_.isEmpty() ? QStringLiteral("-") : serial_,
             username_.isEmpty() ? QStringLiteral("-") : username_)
        .arg(progress_)
        .arg(status_);
}

}  // namespace kelvo
