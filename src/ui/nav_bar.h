#pragma once
// The action bar: the back element and, in a developer build that shows the console, the
// console toggle.
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QVariant>

namespace kelvo {

class Manager;
class TopAppContainer;

class NavBar : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("created by the application")
    Q_PROPERTY(QString name READ name CONSTANT)
    Q_PROPERTY(bool showconsole_enabled READ showconsole_enabled CONSTANT)
    Q_PROPERTY(double showconsole_opacity READ showconsole_opacity CONSTANT)
    Q_PROPERTY(bool actionprevarrow READ actionprevarrow NOTIFY actionprevarrowChanged)

  public:
    // The bar comes before the manager in its container; it finds the manager there.
    explicit NavBar(TopAppContainer* container);

    QString name() const { return QStringLiteral("navbar"); }
    bool showconsole_enabled() const { return showconsole_enabled_; }
    double showconsole_opacity() const { return showconsole_enabled_ ? 1.0 : 0.0; }
    bool actionprevarrow() const { return actionprevarrow_; }

    Q_INVOKABLE void nop();
    Q_INVOKABLE void selectscreen(const QString& name);
    Q_INVOKABLE void toggle_console();
    // The value is read loosely ("1", "true", 0, ...); a value that is no boolean is an error.
    Q_INVOKABLE void set_actionprevarrow(const QVariant& value);

  signals:
    void actionprevarrowChanged();

  private:
    Manager* manager() const;
    TopAppContainer* container_;
    bool showconsole_enabled_;
    bool actionprevarrow_ = false;
    QString previous_screen_;
};

}  // namespace kelvo
