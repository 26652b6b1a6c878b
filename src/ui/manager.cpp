/*
 * Creates both screens as its own QObject children and switches between them by name. Each switch
 * goes through set_current(), which runs the screens' enter and leave hooks in a fixed order.
 */
#include "ui/manager.h"

#include "ui/console_screen.h"
#include "ui/kelvo_syncer_screen.h"

namespace kelvo {

Manager::Manager(QObject* parent)
    : QObject(parent),
      consolescreen_(new ConsoleScreen(this)),
      kelvosyncerscreen_(new KelvoSyncerScreen(this)),
      screens_{consolescreen_, kelvosyncerscreen_} {
    set_current(QStringLiteral("kelvosyncerscreen"));
}

Manager::~Manager() = default;

QString Manager::current() const {
    return current_ ? current_->qname() : QString();
}

ScreenBase* Manager::screen(const QString& name) const {
    for (auto* screen : screens_)
        if (screen->qname() == name) return screen;
    return nullptr;
}

void Manager::set_current(const QString& name) {
    ScreenBase* next = screen(name);
    if (!next || next == current_) return;
    // Runs while the previous screen is still active and current() still gives the old name. The
    // signal comes after current_ has changed, so its listeners read the new name.
    next->on_pre_enter();
    ScreenBase* previous = current_;
    if (previous) {
        previous->set_active(false);
        previous->on_leave();
    }
    current_ = next;
    next->set_active(true);
    emit currentChanged();
    next->on_enter();
}

}  // namespace kelvo
