/*
 * Draws an SVG in one colour in two steps: paint renders the file into a cached mask, then colours
 * a copy of it. The setters and size changes only ask for a repaint; paint itself rebuilds the
 * mask when its pixel size or source no longer fits, so a colour change alone does not render the
 * SVG again.
 */
#include "ui/svg_icon.h"

#include <QPainter>
#include <QQuickWindow>
#include <QSvgRenderer>

namespace kelvo {

SvgIcon::SvgIcon(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    connect(this, &QQuickItem::widthChanged, this, [this] { update(); });
    connect(this, &QQuickItem::heightChanged, this, [this] { update(); });
}

void SvgIcon::set_source(const QString& source) {
    if (source_ == source) return;
    source_ = source;
    emit sourceChanged();
    update();
}

void SvgIcon::set_color(const QColor& color) {
    if (color_ == color) return;
    color_ = color;
    emit colorChanged();
    update();
}

void SvgIcon::paint(QPainter* painter) {
    const QSize size = boundingRect().size().toSize();
    if (size.isEmpty() || source_.isEmpty() || color_.alpha() == 0) return;
    const qreal ratio = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    // A 24 by 24 item at ratio 2 gets a 48 by 48 mask, which keeps it sharp on dense displays.
    const QSize pixels = size * ratio;
    if (mask_.size() != pixels || mask_source_ != source_) {
        QString path = source_;
        // QSvgRenderer takes a file name, not a URL: "qrc:/a.svg" becomes ":/a.svg".
        if (path.startsWith(QStringLiteral("qrc:"))) path = path.mid(3);
        QSvgRenderer renderer(path);
        mask_ = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
        mask_.fill(Qt::transparent);
        QPainter draw(&mask_);
        draw.setRenderHint(QPainter::Antialiasing);
        renderer.render(&draw, QRectF(QPointF(0, 0), QSizeF(pixels)));
        mask_source_ = source_;
    }
    QImage tinted = mask_;
    {
        QPainter tint(&tinted);
        // SourceIn replaces the mask's colours and multiplies its alpha by the colour's.
        tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
        tint.fillRect(tinted.rect(), color_);
    }
    // Without the ratio, the 48 pixel image would be drawn 48 units wide instead of 24.
    tinted.setDevicePixelRatio(ratio);
    painter->drawImage(QPointF(0, 0), tinted);
}

}  // namespace kelvo
