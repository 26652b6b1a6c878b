#pragma once
// A modal popup with an icon, a title and one button. Every way of closing it (the button,
// Escape, a press outside) is a dismissal, and every dismissal calls the callback once.
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <functional>

namespace kelvo {

class NotifyPopup : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("opened by a screen")
    Q_PROPERTY(QString title MEMBER title_ CONSTANT)
    Q_PROPERTY(QString icon MEMBER icon_ CONSTANT)
    Q_PROPERTY(QString buttontext MEMBER buttontext_ CONSTANT)
    Q_PROPERTY(bool isopen READ isopen NOTIFY isopenChanged)

  public:
    // The default icon character, U+F06A (an exclamation mark in a circle).
    static inline const QString exclamation_icon = QString(QChar(0xF06A));

    explicit NotifyPopup(QString title = QStringLiteral("Title"), QString icon = exclamation_icon,
                         QString buttontext = QStringLiteral("Continue"),
                         std::function<void()> onpresscallback = {}, QObject* parent = nullptr);

    bool isopen() const { return open_; }
    const QString& title() const { return title_; }
    const QString& buttontext() const { return buttontext_; }

    // The button's press, Escape, a press outside, closing the window: all end here.
    Q_INVOKABLE void dismiss();

  signals:
    void isopenChanged();
    void dismissed();

  private:
    QString title_;
    QString icon_;
    QString buttontext_;
    std::function<void()> onpresscallback_;
    bool open_ = true;
};

}  // namespace kelvo
