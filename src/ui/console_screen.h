#pragma once
// The developer's view of the log: the lines that state machines and screens mirror into
// "consolescreen", colour-coded, and optionally serial and server traffic. Only a developer
// build that shows the console takes any notice of its queue.
#include <QtQml/qqmlregistration.h>
#include <QString>
#include <functional>
#include <memory>
#include <string>

#include "core/json.h"
#include "ui/screen_base.h"
#include "ui/ui_trigger.h"

namespace kelvo {

class NavBar;

class ConsoleScreen : public ScreenBase {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("created by the manager")
    // console_id's text, in label markup, and the same as styled text for the layout.
    Q_PROPERTY(QString console_text READ console_text NOTIFY console_textChanged)
    Q_PROPERTY(QString console_html READ console_html NOTIFY console_textChanged)
    Q_PROPERTY(int consoleline READ consoleline NOTIFY console_textChanged)

  public:
    static constexpr qsizetype max_text = 6000;

    explicit ConsoleScreen(QObject* parent = nullptr);

    void set_navbar(NavBar* navbar) { navbar_ = navbar; }
    void on_pre_enter() override;

    // Handles every message waiting in the queue (the UI trigger calls it).
    void drain();
    void handle(const Json& msg);

    // The developer menu's support-bundle button: takes a bundle through the hook the
    // application set and shows its answer (where the bundle went, or why there is none) as
    // an info line. Without a hook nothing happens.
    Q_INVOKABLE void take_support_bundle();
    void set_support_bundle_taker(std::function<std::string()> taker) {
        bundle_taker_ = std::move(taker);
    }

    const QString& console_text() const { return text_; }
    QString console_html() const;
    int consoleline() const { return consoleline_; }

  signals:
    void console_textChanged();

  private:
    void append(const QString& text);

    NavBar* navbar_ = nullptr;
    std::function<std::string()> bundle_taker_;
    QString text_;
    int consoleline_ = 0;
    UiTrigger trigger_;
};

// Keeps printable ASCII only (with tab, line feed, carriage return, vertical tab and form
// feed), trims white space at both ends and keeps the last `limit` characters.
QString clean_console_text(const QString& text, qsizetype limit);

}  // namespace kelvo
