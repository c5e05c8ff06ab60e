#pragma once

#include <QMargins>
#include <QObject>
#include <QRect>
#include <QSize>

#include <optional>

class QWidget;

// The window geometry the settings folder holds: the outer frame's position and size. Each item
// may be missing; a missing size falls back to a client size, a missing position means the
// window has no place of its own yet.
struct TStoredGeometry {
    std::optional<int> left, top, width, height;
    QSize defaultClient;
};

// Where the outer frame goes, given the frame's margins around the client area and the screen's
// available area: the stored frame when it lies wholly inside the area; otherwise (and when no
// position is stored) the same size, cut to the area, centred in it. So the title bar is always
// on the screen. A frame is never smaller than the window's minimum client size allows.
QRect PlaceFrame(const TStoredGeometry &stored, const QMargins &frameMargins, const QRect &available,
                 const QSize &minimumClient = QSize());

// Puts a top-level window where PlaceFrame says. Before the window is shown the frame's margins
// are unknown (on X11 the window manager adds them after mapping), so the first placement counts
// the frame as empty; once the window system reports the real margins of the normal state the
// client area is set once more, so the outer frame is exactly the stored one and ten starts give
// ten equal windows. A window that starts maximised gets that second placement when it is first
// restored.
class TWindowPlacement : public QObject {
public:
    TWindowPlacement(QWidget *window, TStoredGeometry stored);

    // The placement before the window is shown.
    void Apply();
    // The frame's real margins were known (the window is then placed with them, or will be once
    // it is first in the normal state).
    bool Settled() const { return settled_; }
    // The outer frame of the normal state: the current one, or, while maximised or minimised, the
    // one a restore comes back to. A maximised frame has margins of its own (a window manager
    // drops the borders), so the normal client area is widened by the normal state's margins.
    QRect NormalFrame() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void Place(const QMargins &margins);
    QRect Available() const;

    QWidget *window_;
    TStoredGeometry stored_;
    bool settled_ = false;
    bool placedWithMargins_ = false;
    // Of the normal state, as last seen; empty until then, as the first placement counted them.
    QMargins normalMargins_;
};
