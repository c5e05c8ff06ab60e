#include "settings/ActivityIndicator.h"

#include <QPainter>

#include <chrono>

namespace {
constexpr int kSpokes = 12;
constexpr std::chrono::milliseconds kStep{80};
} // namespace

TActivityIndicator::TActivityIndicator(QWidget *parent) : QWidget(parent) {
    timer_.setInterval(kStep);
    connect(&timer_, &QTimer::timeout, this, [this] {
        step_ = (step_ + 1) % kSpokes;
        update();
    });
}

void TActivityIndicator::SetAnimate(bool on) {
    if (on)
        timer_.start();
    else
        timer_.stop();
    update();
}

void TActivityIndicator::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal side = qMin(width(), height());
    p.translate(width() / 2.0, height() / 2.0);
    p.scale(side / 24.0, side / 24.0);
    const QColor base = palette().color(QPalette::WindowText);
    for (int i = 0; i < kSpokes; ++i) {
        QColor c = base;
        // The spoke at the current step is darkest; the others fade behind it.
        const int age = (step_ - i + kSpokes) % kSpokes;
        c.setAlphaF(static_cast<float>(timer_.isActive() ? 1.0 - age / double(kSpokes) * 0.85 : 0.25));
        p.setPen(QPen(c, 2.2, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(0, -5.5), QPointF(0, -10));
        p.rotate(360.0 / kSpokes);
    }
}
