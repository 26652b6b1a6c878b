#include "ui/notify_popup.h"

#include <gtest/gtest.h>
#include <QVariant>

namespace kelvo {
namespace {

TEST(NotifyPopup, DefaultsAndValues) {
    NotifyPopup plain;
    EXPECT_EQ(plain.title(), "Title");
    EXPECT_EQ(plain.buttontext(), "Continue");
    EXPECT_EQ(plain.property("icon").toString(), QString(QChar(0xF06A)));
    plain.dismiss();  // no callback: nothing to call
    EXPECT_FALSE(plain.isopen());
}

TEST(NotifyPopup, EveryDismissalCallsTheCallbackOnce) {
    int calls = 0;
    NotifyPopup popup("Duplicate KelvoSync", NotifyPopup::exclamation_icon, "Exit",
                      [&] { ++calls; });
    EXPECT_TRUE(popup.isopen());
    // The button's press closes the popup, and the layout reports that close as well.
    popup.dismiss();
    popup.dismiss();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(popup.isopen());
}

}  // namespace
}  // namespace kelvo
