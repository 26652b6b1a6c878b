/*
 * Backs the action bar: it passes screen changes to the manager and keeps the state of the back
 * arrow. The manager is looked up through the container on each use.
 */
#include "ui/nav_bar.h"

#include "core/build_config.h"
#include "core/logger.h"
#include "core/text_helpers.h"
#include "ui/manager.h"
#include "ui/qt_json.h"
#include "ui/top_app_container.h"

#include <unistd.h>

namespace kelvo {

NavBar::NavBar(TopAppContainer* container)
    : QObject(container),
      container_(container),
      showconsole_enabled_(buildconfig().devmode && buildconfig().showconsole) {}

Manager* NavBar::manager() const {
    return container_->manager();
}

void NavBar::nop() {
    write_whole(STDOUT_FILENO, "click\n");
}

void NavBar::selectscreen(const QString& name) {
    manager()->set_current(name);
}

void NavBar::toggle_console() {
    if (!buildconfig().showconsole) return;
    if (manager()->current() == u"consolescreen") {
        // Opening the console from kelvosyncerscreen stores that name, and the next toggle returns
        // to it. If the console was reached another way first, the stored name is empty and
        // set_current() changes nothing.
        manager()->set_current(previous_screen_);
    } else {
        previous_screen_ = manager()->current();
        manager()->set_current(QStringLiteral("consolescreen"));
    }
}

void NavBar::set_actionprevarrow(const QVariant& value) {
    // Converted before the comparison, so different spellings of the same value emit no signal.
    const bool arrow = sanitize_bool(to_json(value));
    if (arrow == actionprevarrow_) return;
    actionprevarrow_ = arrow;
    emit actionprevarrowChanged();
}

}  // namespace kelvo
