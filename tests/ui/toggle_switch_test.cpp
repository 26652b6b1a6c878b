/*
 * Checks the switch's colours, knob position and alpha for each mix of its two settings: en, which
 * may be true, false or unset, and the on/off state. Either may be set first, or both at once with
 * set_en_state(), and each change recolours the switch. The knob's place also depends on the
 * width: x is 1 when off and width - 1 - 18 when on, 18 being the knob's radius.
 */
#include "ui/toggle_switch.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

// Scales channels from 0..255 to the 0..1 that fromRgbF takes, so 51 becomes 0.2; alpha is already
// in 0..1.
QColor c255(int r, int g, int b, double alpha = 1.0) {
    return QColor::fromRgbF(static_cast<float>(r / 255.0), static_cast<float>(g / 255.0),
                            static_cast<float>(b / 255.0), static_cast<float>(alpha));
}

struct Colours {
    QColor knob, back, outline;
};

// The label names the case in a failure message, since several cases share these checks.
void expect_colours(const ToggleSwitch& sw, const Colours& want, const std::string& label) {
    EXPECT_EQ(sw.circle_col(), want.knob) << label;
    EXPECT_EQ(sw.back_col(), want.back) << label;
    EXPECT_EQ(sw.backout_col(), want.outline) << label;
}

TEST(ToggleSwitch, StartsOffWithTransparentColours) {
    ToggleSwitch sw;
    // A new switch has its knob at 2; it moves to 1 once set_off() has run.
    EXPECT_DOUBLE_EQ(sw.circle_x(), 2);
    EXPECT_DOUBLE_EQ(sw.circle_r(), 18);
    EXPECT_EQ(sw.en(), false);
    EXPECT_FALSE(sw.state());
    expect_colours(
        sw,
        {QColor::fromRgbF(1, 1, 1, 0), QColor::fromRgbF(0, 0, 0, 0), QColor::fromRgbF(0, 0, 0, 0)},
        "new");
}

TEST(ToggleSwitch, ColoursAndKnobForEveryStateAndEnable) {
    const Colours enabled_off{c255(255, 255, 255), c255(238, 65, 53), c255(194, 62, 50)};
    const Colours enabled_on{c255(255, 255, 255), c255(58, 180, 73), c255(16, 168, 74)};
    // One set of colours serves both disabled cases, so only the knob's place tells on from off.
    const Colours disabled{c255(128, 128, 128), c255(77, 77, 77), c255(77, 77, 77)};
    struct Case {
        std::optional<bool> en;
        bool on;
        Colours want;
        const char* label;
    };
    const Case cases[] = {
        {true, false, enabled_off, "enabled off"},
        {true, true, enabled_on, "enabled on"},
        {false, false, disabled, "disabled off"},
        {false, true, disabled, "disabled on"},
    };
    for (const auto& c : cases) {
        ToggleSwitch sw;
        sw.set_width(60);
        sw.set_en(c.en);
        c.on ? sw.set_on() : sw.set_off();
        expect_colours(sw, c.want, c.label);
        // With width 60 the knob goes to 60 - 1 - 18 = 41 when on.
        EXPECT_DOUBLE_EQ(sw.circle_x(), c.on ? 60 - 1 - 18 : 1) << c.label;
        EXPECT_EQ(sw.state(), c.on) << c.label;
    }
}

TEST(ToggleSwitch, SetEnRecoloursTheCurrentState) {
    ToggleSwitch sw;
    sw.set_en_state(false, true);
    EXPECT_EQ(sw.back_col(), c255(77, 77, 77));
    // Enabling must keep the on state set while disabled and swap grey for the green of an enabled
    // switch.
    sw.set_en(true);
    EXPECT_TRUE(sw.state());
    EXPECT_EQ(sw.back_col(), c255(58, 180, 73));
}

TEST(ToggleSwitch, EnNoneHidesTheSwitchWhileTheKnobMovesOn) {
    ToggleSwitch sw;
    sw.set_width(40);
    sw.set_en_state(std::nullopt, true);
    EXPECT_DOUBLE_EQ(sw.alpha(), 0.0);
    EXPECT_TRUE(sw.state());
    // The knob still moves while hidden, here to 40 - 1 - 18 = 21, so it is in place when the
    // switch is shown again.
    EXPECT_DOUBLE_EQ(sw.circle_x(), 40 - 1 - 18);
    // Every colour carries the switch's alpha.
    EXPECT_EQ(sw.circle_col().alphaF(), 0.0f);
    EXPECT_EQ(sw.back_col().alphaF(), 0.0f);
    sw.set_en_state(true, false);
    EXPECT_DOUBLE_EQ(sw.alpha(), 1.0);
    EXPECT_EQ(sw.back_col(), c255(238, 65, 53));
}

TEST(ToggleSwitch, ToggleFlipsOnlyWhenEnabled) {
    // Unset and false both block the toggle.
    for (std::optional<bool> en : {std::optional<bool>(), std::optional<bool>(false)}) {
        ToggleSwitch sw;
        sw.set_en_state(en, false);
        sw._toggle();
        EXPECT_FALSE(sw.state());
    }
    ToggleSwitch sw;
    sw.set_en_state(true, false);
    sw._toggle();
    EXPECT_TRUE(sw.state());
    sw._toggle();
    EXPECT_FALSE(sw.state());
}

TEST(ToggleSwitch, KnobOfASwitchThatIsOnFollowsTheWidth) {
    ToggleSwitch sw;
    sw.set_en_state(true, true);
    // The width changes after the switch is on, so the knob has to be placed again, at 61.
    sw.set_width(80);
    EXPECT_DOUBLE_EQ(sw.circle_x(), 80 - 1 - 18);
}

}  // namespace
}  // namespace kelvo
