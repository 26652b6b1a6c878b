/*
 * Exercises the overlay alone, then through the plugin that owns it for a screen. A show sets the
 * status, starts the spinner and emits fadein; a dismissal stops the spinner and leaves the icon
 * at size 200 and alpha 0 until reset() restores 50 and 1. The plugin keeps one overlay at a time
 * and reports its coming and going through loadingoverlay_changed(), which the test screen counts.
 */
#include "ui/loading_overlay.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

class Screen : public LoadingOverlayPlugin {
  public:
    int changes = 0;

  protected:
    void loadingoverlay_changed() override { ++changes; }
};

TEST(LoadingOverlay, ShowStartsTheSpinnerAndFadesIn) {
    LoadingOverlay overlay;
    EXPECT_DOUBLE_EQ(overlay.loadingiconsize(), 50);
    EXPECT_DOUBLE_EQ(overlay.loadingiconalpha(), 1);
    int fadeins = 0;
    QObject::connect(&overlay, &LoadingOverlay::fadein, [&] { ++fadeins; });
    overlay.show("Wait");
    EXPECT_EQ(overlay.status(), "Wait");
    EXPECT_TRUE(overlay.spinning());
    EXPECT_EQ(fadeins, 1);
    overlay.dismiss();
    EXPECT_FALSE(overlay.spinning());
    EXPECT_DOUBLE_EQ(overlay.loadingiconsize(), 200);
    EXPECT_DOUBLE_EQ(overlay.loadingiconalpha(), 0);
    overlay.reset();
    EXPECT_DOUBLE_EQ(overlay.loadingiconsize(), 50);
    EXPECT_DOUBLE_EQ(overlay.loadingiconalpha(), 1);
}

TEST(LoadingOverlayPlugin, OneOverlayPerScreen) {
    Screen screen;
    screen.show_loadingoverlay();
    ASSERT_NE(screen.loadingoverlay(), nullptr);
    EXPECT_EQ(screen.loadingoverlay()->status(), "Loading...");
    LoadingOverlay* first = screen.loadingoverlay();
    screen.show_loadingoverlay("Second");
    EXPECT_EQ(screen.loadingoverlay(), first);
    EXPECT_EQ(first->status(), "Second");
    // The second show only changes the status of the existing overlay, so it adds no change.
    EXPECT_EQ(screen.changes, 1);
}

TEST(LoadingOverlayPlugin, DismissStopsTheSpinnerAndForgetsTheOverlay) {
    Screen screen;
    screen.dismiss_loadingoverlay();  // nothing to dismiss
    EXPECT_EQ(screen.changes, 0);
    screen.show_loadingoverlay();
    QObject::connect(screen.loadingoverlay(), &LoadingOverlay::changed, [&] {});
    LoadingOverlay* shown = screen.loadingoverlay();
    // Starts as true, so the test also fails if changed is not emitted during the dismissal.
    bool spinning_at_removal = true;
    QObject::connect(shown, &LoadingOverlay::changed,
                     [&] { spinning_at_removal = shown->spinning(); });
    screen.dismiss_loadingoverlay();
    EXPECT_FALSE(spinning_at_removal);
    EXPECT_EQ(screen.loadingoverlay(), nullptr);
    // One change for the show and one for the dismissal.
    EXPECT_EQ(screen.changes, 2);
}

}  // namespace
}  // namespace kelvo
