#pragma once
// Behaviour every screen shares: its name, its logger (mirrored into the console when the
// build shows one), whether it is the manager's current screen, and the lifecycle handlers
// the application calls.
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <string>

#include "core/logger.h"
#include "core/queue_network.h"

namespace kelvo {

class ScreenBase : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("screens are created by the application")
    Q_PROPERTY(QString name READ qname CONSTANT)
    Q_PROPERTY(bool is_active READ is_active NOTIFY is_activeChanged)

  public:
    ScreenBase(std::string name, QObject* parent = nullptr);

    const std::string& name() const { return name_; }
    QString qname() const { return QString::fromStdString(name_); }
    bool is_active() const { return active_; }
    const Logger& logger() const { return logger_; }

    // Called by the manager when the screen becomes or stops being the current one.
    void set_active(bool active);
    virtual void on_pre_enter() {}
    virtual void on_enter();
    virtual void on_leave();

    // Application lifecycle, forwarded to every screen.
    virtual void on_start() {}
    virtual void on_pause() {}
    virtual void on_resume() {}
    virtual void on_stop() {}

    // Log at a level and, when the console is shown, mirror the message into it.
    void debug(const std::string& msg) const;
    void info(const std::string& msg) const;
    void warn(const std::string& msg) const;
    void error(const std::string& msg) const;

  signals:
    void is_activeChanged();

  protected:
    QueueNetwork& qnet_;
    Logger logger_;

  private:
    void mirror(const char* key, const std::string& msg) const;
    std::string name_;
    bool active_ = false;
};

}  // namespace kelvo
