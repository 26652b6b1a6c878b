#pragma once
// The focus chain of a text input: Tab or Enter moves the focus to the next widget, selects
// its text and presses it, as far as that widget can do those things.
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>

namespace kelvo {

class TabTextInput : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* next READ next WRITE set_next NOTIFY nextChanged)

  public:
    explicit TabTextInput(QObject* parent = nullptr, QObject* next = nullptr)
        : QObject(parent), next_(next) {}

    QObject* next() const { return next_; }
    Q_INVOKABLE void set_next(QObject* next);

    // The input's key handler: true when the key was taken (Tab and Enter); false leaves the
    // key to the input's own handling.
    Q_INVOKABLE bool keyboard_on_key_down(int key);

  signals:
    void nextChanged();

  private:
    QPointer<QObject> next_;
};

}  // namespace kelvo
