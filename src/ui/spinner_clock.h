#pragma once
// The one clock of the rows' spinners. A turning spinner moves in steps a few times a second,
// all rows in the same step, so that a screen full of charging rows is drawn a few times a
// second instead of at the display's rate; with no spinner turning the clock stands still and
// nothing is drawn.
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QTimer>
#include <set>

namespace kelvo {

class SpinnerClock : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the sync screen")
    // The turn of every running spinner, in degrees (counter-clockwise, so it falls).
    Q_PROPERTY(double angle READ angle NOTIFY angleChanged)

  public:
    static constexpr int steps_per_turn = 8;
    static constexpr int step_ms = 250;

    explicit SpinnerClock(QObject* parent = nullptr);

    // Records whether the spinners of `owner` (a row) turn; the clock runs while any does.
    void set_turning(const QObject* owner, bool turning);
    bool running() const { return timer_.isActive(); }
    double angle() const { return -360.0 / steps_per_turn * step_; }

    // One step (what the timer does; tests call it).
    void step();

  signals:
    void angleChanged();

  private:
    QTimer timer_;
    std::set<const QObject*> turning_;
    int step_ = 0;
};

}  // namespace kelvo
