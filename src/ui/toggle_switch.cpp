/*
 * Derives the knob position and colours of a switch from its state, its enabled value and its
 * width. State changes end in set_on or set_off, which hand a full set of values to apply, so one
 * signal announces them together.
 */
#include "ui/toggle_switch.h"

namespace kelvo {

ToggleSwitch::ToggleSwitch(QObject* parent) : QObject(parent) {}

// The colours carry alpha_ at the time of the call, so alpha_ has to be set first.
QColor ToggleSwitch::rgb255(int r, int g, int b) const {
    return QColor::fromRgbF(static_cast<float>(r / 255.0), static_cast<float>(g / 255.0),
                            static_cast<float>(b / 255.0), static_cast<float>(alpha_));
}

void ToggleSwitch::apply(double knob, QColor knob_col, QColor back, QColor outline) {
    circle_x_ = knob;
    circle_col_ = knob_col;
    back_col_ = back;
    backout_col_ = outline;
    emit changed();
}

void ToggleSwitch::set_off() {
    state_ = false;
    // An en_ without a value is not equal to true and gets the grey colours, as false does.
    if (en_ == true)
        apply(1, rgb255(255, 255, 255), rgb255(238, 65, 53), rgb255(194, 62, 50));
    else
        apply(1, rgb255(128, 128, 128), rgb255(77, 77, 77), rgb255(77, 77, 77));
}

void ToggleSwitch::set_on() {
    state_ = true;
    // With width 40 and radius 18 the knob goes to 40 - 1 - 18 = 21.
    const double knob = width_ - 1 - circle_r_;
    if (en_ == true)
        apply(knob, rgb255(255, 255, 255), rgb255(58, 180, 73), rgb255(16, 168, 74));
    else
        apply(knob, rgb255(128, 128, 128), rgb255(77, 77, 77), rgb255(77, 77, 77));
}

void ToggleSwitch::set_en(std::optional<bool> en) {
    en_ = en;
    state_ ? set_on() : set_off();
}

void ToggleSwitch::set_en_state(std::optional<bool> en, bool state) {
    en_ = en;
    // No value hides the switch by making its colours fully transparent.
    alpha_ = en ? 1.0 : 0.0;
    state ? set_on() : set_off();
}

void ToggleSwitch::_toggle() {
    if (en_ != true) return;
    state_ ? set_off() : set_on();
}

void ToggleSwitch::set_width(double width) {
    if (width_ == width) return;
    width_ = width;
    emit widthChanged();
    // The knob of a switch that is on follows the right edge.
    if (state_) set_on();
}

}  // namespace kelvo
