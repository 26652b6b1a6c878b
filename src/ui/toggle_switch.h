/*
 * Presents a switch to QML as values it can read, with the width as the one property it writes.
 * Position, colours, alpha, enabled value and state share a single change signal, because a state
 * change can alter several at once; the width has its own signal.
 */
#pragma once
// The animated on/off switch (heart-rate pairing). The object holds the knob position and the
// three colours the layout draws; the layout moves to them linearly in 0.1 s.
#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QObject>
#include <QVariant>
#include <optional>

namespace kelvo {

class ToggleSwitch : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by a row")
    Q_PROPERTY(double circle_x READ circle_x NOTIFY changed)
    Q_PROPERTY(double circle_r READ circle_r CONSTANT)
    Q_PROPERTY(QColor back_col READ back_col NOTIFY changed)
    Q_PROPERTY(QColor backout_col READ backout_col NOTIFY changed)
    Q_PROPERTY(QColor circle_col READ circle_col NOTIFY changed)
    Q_PROPERTY(double alpha READ alpha NOTIFY changed)
    Q_PROPERTY(QVariant en READ en_variant NOTIFY changed)
    Q_PROPERTY(bool state READ state NOTIFY changed)
    // The layout tells the switch its width (density-independent pixels).
    Q_PROPERTY(double width READ width WRITE set_width NOTIFY widthChanged)

  public:
    explicit ToggleSwitch(QObject* parent = nullptr);

    // set_off and set_on work whatever the enabled value is; the press action is the one that
    // checks it.
    Q_INVOKABLE void set_off();
    Q_INVOKABLE void set_on();
    // Redraws the current state with the new enabled value but leaves alpha_ alone, unlike
    // set_en_state.
    void set_en(std::optional<bool> en);
    void set_en_state(std::optional<bool> en, bool state);
    // The press action.
    Q_INVOKABLE void _toggle();

    double circle_x() const { return circle_x_; }
    double circle_r() const { return circle_r_; }
    QColor back_col() const { return back_col_; }
    QColor backout_col() const { return backout_col_; }
    QColor circle_col() const { return circle_col_; }
    double alpha() const { return alpha_; }
    std::optional<bool> en() const { return en_; }
    // No value becomes an invalid QVariant, which QML sees as undefined and can tell apart from
    // false.
    QVariant en_variant() const { return en_ ? QVariant(*en_) : QVariant(); }
    bool state() const { return state_; }
    double width() const { return width_; }
    // An equal width is ignored. A switch that is off keeps its knob at 1, so it needs no new
    // position.
    void set_width(double width);

  signals:
    void changed();
    void widthChanged();

  private:
    void apply(double knob, QColor knob_col, QColor back, QColor outline);
    QColor rgb255(int r, int g, int b) const;

    // The position and colours here hold until the first apply; the colours start with alpha 0, so
    // nothing shows before then although alpha_ is 1.
    double circle_x_ = 2;
    double circle_r_ = 18;
    QColor back_col_ = QColor::fromRgbF(0, 0, 0, 0);
    QColor backout_col_ = QColor::fromRgbF(0, 0, 0, 0);
    QColor circle_col_ = QColor::fromRgbF(1, 1, 1, 0);
    double alpha_ = 1;
    // Three cases: true reacts to a press, false does not, and no value also hides the switch when
    // given to set_en_state.
    std::optional<bool> en_ = false;
    bool state_ = false;
    double width_ = 40;
};

}  // namespace kelvo
