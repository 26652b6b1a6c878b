/*
 * Checks how a text input passes the focus on when Tab or Enter is pressed. The next widget is
 * reached by the methods it offers, or by its focus property when it has none, so two small
 * QObject classes stand for both kinds. The moc include at the end is needed because these
 * Q_OBJECT classes are defined in a source file.
 */
#include "ui/tab_text_input.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

// A widget that can take the focus, select its text and be released.
class Widget : public QObject {
    Q_OBJECT
  public:
    QStringList calls;
    Q_INVOKABLE void forceActiveFocus() { calls << "focus"; }
    Q_INVOKABLE void selectAll() { calls << "selectAll"; }
    Q_INVOKABLE void release_callback() { calls << "release_callback"; }
};

// A widget that can only take the focus through its property.
class PlainWidget : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool focus MEMBER focus)
  public:
    bool focus = false;
};

TEST(TabTextInput, TabAndEnterMoveTheFocusToNext) {
    // 9 and 13 are the character codes of tab and carriage return, accepted beside Qt's key codes.
    for (int key : {int(Qt::Key_Tab), int(Qt::Key_Return), int(Qt::Key_Enter), 9, 13}) {
        Widget next;
        TabTextInput input(nullptr, &next);
        EXPECT_TRUE(input.keyboard_on_key_down(key)) << key;
        // The order matters: the widget has the focus before its text is selected, and is released
        // last.
        EXPECT_EQ(next.calls, (QStringList{"focus", "selectAll", "release_callback"})) << key;
    }
}

TEST(TabTextInput, WithoutNextTabIsIgnoredAndOtherKeysAreNormal) {
    TabTextInput input;
    EXPECT_TRUE(input.keyboard_on_key_down(Qt::Key_Tab));
    Widget next;
    input.set_next(&next);
    // False leaves the key to the normal text handling.
    EXPECT_FALSE(input.keyboard_on_key_down(Qt::Key_A));
    EXPECT_TRUE(next.calls.isEmpty());
}

TEST(TabTextInput, NextWithoutMethodsGetsTheFocusProperty) {
    PlainWidget next;
    TabTextInput input;
    input.set_next(&next);
    EXPECT_TRUE(input.keyboard_on_key_down(Qt::Key_Tab));
    EXPECT_TRUE(next.focus);
}

TEST(TabTextInput, ANextWidgetThatIsGoneIsForgotten) {
    TabTextInput input;
    {
        // Destroyed at the end of this block while the input still refers to it.
        Widget next;
        input.set_next(&next);
    }
    EXPECT_EQ(input.next(), nullptr);
    EXPECT_TRUE(input.keyboard_on_key_down(Qt::Key_Tab));
}

}  // namespace
}  // namespace kelvo

#include "tab_text_input_test.moc"
