/*
 * Brings a top-level window back to its stored outer frame in two passes. Apply places it before
 * it is shown, counting the frame as empty; an event filter then waits until the window's frame
 * differs from its client area and places it once more with the real margins. Both passes go
 * through Place, which gets the frame from PlaceFrame and converts it to a client size. The
 * margins learnt this way also let NormalFrame rebuild the outer frame of a maximised window.
 */
#include "settings/WindowPlacement.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>

QRect PlaceFrame(const TStoredGeometry &stored, const QMargins &frameMargins, const QRect &available,
                 const QSize &minimumClient) {
    const int mw = frameMargins.left() + frameMargins.right();
    const int mh = frameMargins.top() + frameMargins.bottom();
    const int width = stored.width ? *stored.width : stored.defaultClient.width() + mw;
    const int height = stored.height ? *stored.height : stored.defaultClient.height() + mh;
    // The minimum is a client size, so the margins are added before comparing; the 1 keeps a
    // stored size of zero or less from giving an empty rectangle.
    const QRect frame(stored.left.value_or(0), stored.top.value_or(0),
                      qMax(qMax(1, width), minimumClient.width() + mw),
                      qMax(qMax(1, height), minimumClient.height() + mh));
    const bool positioned = stored.left.has_value() && stored.top.has_value();
    if (positioned && available.contains(frame))
        return frame;
    // On an area of 1920x1080 at the origin, an 800x600 frame stored at (1900, 100) sticks out, so
    // it keeps its size and goes to (560, 240).
    QRect placed(QPoint(0, 0), frame.size().boundedTo(available.size()));
    placed.moveCenter(available.center());
    return placed;
}

TWindowPlacement::TWindowPlacement(QWidget *window, TStoredGeometry stored)
    : QObject(window), window_(window), stored_(stored) {
    window_->installEventFilter(this);
}

QRect TWindowPlacement::Available() const {
    // A missing size counts as 1, so the screen is then looked up by the stored corner itself.
    const QRect stored(stored_.left.value_or(0), stored_.top.value_or(0), stored_.width.value_or(1),
                       stored_.height.value_or(1));
    QScreen *screen = QGuiApplication::screenAt(stored.center());
    if (screen == nullptr)
        screen = window_->screen();
    if (screen == nullptr)
        screen = QGuiApplication::primaryScreen();
    return screen != nullptr ? screen->availableGeometry() : QRect(QPoint(0, 0), QSize(1 << 15, 1 << 15));
}

void TWindowPlacement::Place(const QMargins &m) {
    const QRect frame =
        PlaceFrame(stored_, m, Available(), window_->minimumSizeHint().expandedTo(window_->minimumSize()));
    // For a window, move() places the outer frame; resize() sets the client area.
    window_->move(frame.topLeft());
    // Margins of 8 left, 31 top, 8 right and 8 bottom turn an 816x639 frame into an 800x600 client
    // area.
    window_->resize(frame.width() - m.left() - m.right(), frame.height() - m.top() - m.bottom());
}

void TWindowPlacement::Apply() {
    Place(QMargins());
}

QRect TWindowPlacement::NormalFrame() const {
    if ((window_->windowState() & (Qt::WindowMaximized | Qt::WindowMinimized | Qt::WindowFullScreen)) == 0)
        return window_->frameGeometry();
    const QRect normal = window_->normalGeometry();
    if (!normal.isValid())
        return window_->frameGeometry();
    return normal.marginsAdded(normalMargins_);
}

bool TWindowPlacement::eventFilter(QObject *watched, QEvent *event) {
    if (watched == window_ && window_->windowHandle() != nullptr) {
        const QEvent::Type type = event->type();
        if (type == QEvent::Show || type == QEvent::Move || type == QEvent::Resize ||
            type == QEvent::WindowStateChange) {
            const QRect frame = window_->frameGeometry();
            const QRect client = window_->geometry();
            if (frame != client) {
                settled_ = true;
                if (window_->windowState() == Qt::WindowNoState) {
                    normalMargins_ =
                        QMargins(client.left() - frame.left(), client.top() - frame.top(),
                                 frame.right() - client.right(), frame.bottom() - client.bottom());
                    if (!placedWithMargins_) {
                        // Set before Place, whose move and resize can send events back into this
                        // filter and would otherwise place again.
                        placedWithMargins_ = true;
                        Place(normalMargins_);
                    }
                }
            }
        }
    }
    return QObject::eventFilter(watched, event);
}
