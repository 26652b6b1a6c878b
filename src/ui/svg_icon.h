#pragma once
// One of the project's SVG icons, drawn in one colour (the colour's alpha included), so that
// the layout can fade and tint icons the way the rows need.
#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QImage>
#include <QQuickPaintedItem>
#include <QString>

namespace kelvo {

class SvgIcon : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    // A resource path such as ":/KelvoSync/icons/spinner.svg" or a "qrc:" address.
    Q_PROPERTY(QString source READ source WRITE set_source NOTIFY sourceChanged)
    Q_PROPERTY(QColor color READ color WRITE set_color NOTIFY colorChanged)

  public:
    explicit SvgIcon(QQuickItem* parent = nullptr);

    QString source() const { return source_; }
    void set_source(const QString& source);
    QColor color() const { return color_; }
    void set_color(const QColor& color);

    void paint(QPainter* painter) override;

  signals:
    void sourceChanged();
    void colorChanged();

  private:
    QString source_;
    QColor color_ = Qt::white;
    QImage mask_;  // the icon rendered at the item's size, any colour
    QString mask_source_;
};

}  // namespace kelvo
