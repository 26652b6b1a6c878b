#include "ui/tab_text_input.h"

#include <QMetaMethod>
#include <QMetaObject>
#include <QVariant>

namespace kelvo {

namespace {

// Calls the widget's method when it has one; false when it has none.
bool call_if_present(QObject* widget, const char* method) {
    const QMetaObject* meta = widget->metaObject();
    for (int i = 0; i < meta->methodCount(); ++i) {
        const QMetaMethod candidate = meta->method(i);
        if (candidate.name() == method && candidate.parameterCount() == 0) {
            candidate.invoke(widget, Qt::DirectConnection);
            return true;
        }
    }
    return false;
}

bool is_focus_key(int key) {
    // Qt's key codes and the plain character codes of Tab (9) and Enter (13).
    return key == Qt::Key_Tab || key == Qt::Key_Return || key == Qt::Key_Enter || key == 9 ||
           key == 13;
}

}  // namespace

void TabTextInput::set_next(QObject* next) {
    if (next_ == next) return;
    next_ = next;
    emit nextChanged();
}

bool TabTextInput::keyboard_on_key_down(int key) {
    if (!is_focus_key(key)) return false;
    // Without a next widget Tab and Enter do nothing (no tab character, no new line).
    if (QObject* next = next_) {
        if (!call_if_present(next, "forceActiveFocus")) next->setProperty("focus", QVariant(true));
        call_if_present(next, "selectAll");
        call_if_present(next, "released");
        call_if_present(next, "release_callback");
    }
    return true;
}

}  // namespace kelvo
