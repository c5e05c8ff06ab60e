#pragma once

// A real X display for window tests: Xvfb with a small window manager (openbox), started by the
// test and ended by their process ids (Linux). Without them (and on Windows), the offscreen
// platform with a screen of the same size stands in.
#include <QSize>
#include <QString>

#include <sys/types.h>

namespace settingstest {

class TTestDisplay {
public:
    // Call before the UI application is created: it chooses the platform through the environment.
    explicit TTestDisplay(QSize screen);
    ~TTestDisplay(); // ends the window manager, then the X server
    TTestDisplay(const TTestDisplay &) = delete;
    TTestDisplay &operator=(const TTestDisplay &) = delete;

    // Xvfb and the window manager run (otherwise the offscreen platform is used).
    bool UnderWindowManager() const { return wm_ > 0; }
    const QString &Why() const { return why_; } // why there is no window manager, if so

    // The title the window manager shows for a window, as the X server holds it.
    QString WindowName(unsigned long windowId) const;

private:
    bool StartX(QSize screen);
    bool StartWindowManager();
    // The configuration file of the offscreen screen goes to `folder`, or to the current folder
    // (named relative to it) when that is empty.
    void UseOffscreen(QSize screen, const QString &folder);
    void RemoveOffscreenConfig();

    pid_t x_ = -1;
    pid_t wm_ = -1;
    QString display_;
    QString why_;
    QString offscreenConfig_;
};

} // namespace settingstest
