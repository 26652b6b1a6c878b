#pragma once
// The screen manager: the console screen and the sync screen, one of them current; screen
// changes fade (the layout draws the fade).
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <memory>
#include <vector>

#include "ui/screen_base.h"

namespace kelvo {

class ConsoleScreen;
class KelvoSyncerScreen;

class Manager : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("created by the application")
    Q_PROPERTY(QString current READ current NOTIFY currentChanged)
    Q_PROPERTY(kelvo::ConsoleScreen* consolescreen READ consolescreen CONSTANT)
    Q_PROPERTY(kelvo::KelvoSyncerScreen* kelvosyncerscreen READ kelvosyncerscreen CONSTANT)

  public:
    // Creates the screens, console first, and makes the sync screen current.
    explicit Manager(QObject* parent = nullptr);
    ~Manager() override;

    QString current() const;
    // Makes the named screen current; an unknown name changes nothing.
    Q_INVOKABLE void set_current(const QString& name);

    ScreenBase* screen(const QString& name) const;
    const std::vector<ScreenBase*>& screens() const { return screens_; }
    ConsoleScreen* consolescreen() const { return consolescreen_; }
    KelvoSyncerScreen* kelvosyncerscreen() const { return kelvosyncerscreen_; }

  signals:
    void currentChanged();

  private:
    ConsoleScreen* consolescreen_;
    KelvoSyncerScreen* kelvosyncerscreen_;
    std::vector<ScreenBase*> screens_;
    ScreenBase* current_ = nullptr;
};

}  // namespace kelvo
