#include "settings/Icons.h"

#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

const QColor kInk(0x37, 0x47, 0x4F);
const QColor kInkDisabled(0xA0, 0xA6, 0xAA);
const QColor kAccent(0x1E, 0x88, 0xE5);
const QColor kGreen(0x2E, 0x7D, 0x32);

// Draws on a 24 x 24 grid scaled to the target rectangle.
class TPaintedIconEngine : public QIconEngine {
public:
    explicit TPaintedIconEngine(TIconKind kind) : kind_(kind) {}

    // The grid is fitted to the rectangle by the painter's transform, so pen widths scale as well:
    // in a 48 x 48 rectangle the factor is 2 and the 1.8 pen comes out 3.6 wide. save and restore
    // keep the caller's painter state from being changed.
    void paint(QPainter *p, const QRect &rect, QIcon::Mode mode, QIcon::State state) override {
        p->save();
        p->setRenderHint(QPainter::Antialiasing);
        p->translate(rect.topLeft());
        p->scale(rect.width() / 24.0, rect.height() / 24.0);
        const QColor ink = mode == QIcon::Disabled ? kInkDisabled : kInk;
        const QColor accent = mode == QIcon::Disabled ? kInkDisabled : kAccent;
        QPen pen(ink, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        switch (kind_) {
        case TIconKind::Config:
            PaintGear(p, ink);
            break;
        case TIconKind::Test:
            PaintFlask(p, pen, accent);
            break;
        case TIconKind::Parameters:
            PaintSliders(p, pen, ink, accent);
            break;
        case TIconKind::Eye:
            // The On state of a checkable button is what adds the stroke through the eye.
            PaintEye(p, pen, ink, state == QIcon::On);
            break;
        case TIconKind::Service:
            PaintServer(p, pen, mode == QIcon::Disabled ? kInkDisabled : kGreen);
            break;
        case TIconKind::App:
            // The window icon takes no ink or accent, so it looks the same in Disabled mode.
            PaintApp(p);
            break;
        }
        p->restore();
    }

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override {
        return scaledPixmap(size, mode, state, 1.0);
    }

    QPixmap scaledPixmap(const QSize &size, QIcon::Mode mode, QIcon::State state, qreal scale) override {
        // A size of 22 x 22 at scale 1.5 gives an image of 33 x 33 pixels. The device pixel ratio
        // set below makes it count as 22 x 22 again when drawn.
        const QSize device = size * scale;
        QImage image(device, QImage::Format_ARGB32_Premultiplied);
        // A new QImage has undefined contents, so it must be cleared before anything is painted
        // over it.
        image.fill(Qt::transparent);
        {
            // The inner block ends the painter before the image is used again.
            QPainter p(&image);
            paint(&p, QRect(QPoint(0, 0), device), mode, state);
        }
        image.setDevicePixelRatio(scale);
        return QPixmap::fromImage(image);
    }

    // QIcon calls this when a shared icon has to be detached; the kind is the only state to carry
    // over.
    QIconEngine *clone() const override { return new TPaintedIconEngine(kind_); }

private:
    static void PaintGear(QPainter *p, const QColor &ink) {
        QPainterPath body;
        body.addEllipse(QPointF(12, 12), 7, 7);
        // Eight teeth at 45 degree steps close the circle. Each reaches from 10.5 to 5.5 units
        // from the centre, so it sinks 1.5 into the disc of radius 7 and united leaves no seam.
        for (int i = 0; i < 8; ++i) {
            QTransform t;
            // The tooth is drawn around the origin. Qt applies the later call first, so it is
            // rotated there and then moved to the centre of the grid.
            t.translate(12, 12);
            t.rotate(i * 45.0);
            QPainterPath tooth;
            tooth.addRoundedRect(QRectF(-2.1, -10.5, 4.2, 5), 1, 1);
            body = body.united(t.map(tooth));
        }
        QPainterPath hole;
        hole.addEllipse(QPointF(12, 12), 3, 3);
        // The hole is cut last, from the finished union.
        p->fillPath(body.subtracted(hole), ink);
    }

    static void PaintFlask(QPainter *p, const QPen &pen, const QColor &accent) {
        // The liquid shares the glass's bottom corners, and its surface at y 15 starts at x 6.6,
        // close to the glass wall, which is at about 6.7 there. It is filled first so that the
        // outline covers its edge.
        QPainterPath liquid;
        liquid.moveTo(6.6, 15);
        liquid.lineTo(17.4, 15);
        liquid.lineTo(19.6, 19.2);
        liquid.quadTo(20, 20.5, 18.6, 20.5);
        liquid.lineTo(5.4, 20.5);
        liquid.quadTo(4, 20.5, 4.4, 19.2);
        liquid.closeSubpath();
        p->fillPath(liquid, accent);
        QPainterPath glass;
        glass.moveTo(10, 3.5);
        glass.lineTo(10, 9);
        glass.lineTo(4.4, 19.2);
        glass.quadTo(4, 20.5, 5.4, 20.5);
        glass.lineTo(18.6, 20.5);
        glass.quadTo(20, 20.5, 19.6, 19.2);
        glass.lineTo(14, 9);
        glass.lineTo(14, 3.5);
        p->setPen(pen);
        p->setBrush(Qt::NoBrush);
        p->drawPath(glass);
        p->drawLine(QPointF(8.5, 3.5), QPointF(15.5, 3.5));
    }

    static void PaintSliders(QPainter *p, const QPen &pen, const QColor &ink, const QColor &accent) {
        p->setPen(pen);
        const double ys[3] = {6, 12, 18};
        const double knobs[3] = {15, 8, 13};
        for (const double y : ys)
            p->drawLine(QPointF(3, y), QPointF(21, y));
        p->setPen(QPen(ink, 1.4));
        p->setBrush(accent);
        for (int i = 0; i < 3; ++i)
            p->drawEllipse(QPointF(knobs[i], ys[i]), 2.6, 2.6);
    }

    static void PaintEye(QPainter *p, const QPen &pen, const QColor &ink, bool struck) {
        QPainterPath eye;
        eye.moveTo(2, 12);
        // A quadratic curve reaches only halfway to its control point: the upper lid peaks at y
        // (12 + 2.5) / 2 = 7.25 and the lower one at 16.75. The pupil, from 8.8 to 15.2, fits
        // between them.
        eye.quadTo(12, 2.5, 22, 12);
        eye.quadTo(12, 21.5, 2, 12);
        p->setPen(pen);
        p->setBrush(Qt::NoBrush);
        p->drawPath(eye);
        p->setPen(Qt::NoPen);
        p->setBrush(ink);
        p->drawEllipse(QPointF(12, 12), 3.2, 3.2);
        if (struck) {
            p->setPen(QPen(ink, 2.0, Qt::SolidLine, Qt::RoundCap));
            p->drawLine(QPointF(4, 20), QPointF(20, 4));
        }
    }

    static void PaintServer(QPainter *p, const QPen &pen, const QColor &led) {
        p->setPen(pen);
        p->setBrush(Qt::NoBrush);
        p->drawRoundedRect(QRectF(3, 3.5, 18, 7), 1.5, 1.5);
        p->drawRoundedRect(QRectF(3, 13.5, 18, 7), 1.5, 1.5);
        p->drawLine(QPointF(11, 7), QPointF(18, 7));
        p->drawLine(QPointF(11, 17), QPointF(18, 17));
        // Without this the lamps would get the outline of the case around them.
        p->setPen(Qt::NoPen);
        p->setBrush(led);
        p->drawEllipse(QPointF(7, 7), 1.5, 1.5);
        p->drawEllipse(QPointF(7, 17), 1.5, 1.5);
    }

    static void PaintApp(QPainter *p) {
        p->setPen(Qt::NoPen);
        p->setBrush(kAccent);
        p->drawRoundedRect(QRectF(1, 1, 22, 22), 5, 5);
        p->setBrush(Qt::white);
        p->drawEllipse(QPointF(10, 8.5), 3.5, 3.5);
        QPainterPath shoulders;
        shoulders.moveTo(3.5, 19.5);
        shoulders.quadTo(4, 13, 10, 13);
        shoulders.quadTo(16, 13, 16.5, 19.5);
        shoulders.closeSubpath();
        p->drawPath(shoulders);
        // The badge comes after the figure and covers part of it; its white ring sets it off from
        // the blue ground.
        p->setBrush(kGreen);
        p->setPen(QPen(Qt::white, 1.2));
        p->drawEllipse(QPointF(17.5, 17.5), 4.2, 4.2);
        p->setPen(QPen(Qt::white, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        // The tick is an open path, which drawPath would fill as a triangle if a brush were still
        // set.
        p->setBrush(Qt::NoBrush);
        QPainterPath tick;
        tick.moveTo(15.6, 17.6);
        tick.lineTo(17.1, 19.1);
        tick.lineTo(19.6, 16.2);
        p->drawPath(tick);
    }

    TIconKind kind_;
};

} // namespace

QIcon PaintedIcon(TIconKind kind) {
    // QIcon takes ownership of the engine.
    return QIcon(new TPaintedIconEngine(kind));
}
