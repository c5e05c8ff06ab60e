// Windows has no X server to start: the window tests run on the offscreen platform.
#include "TestDisplay.h"

namespace settingstest {

TTestDisplay::TTestDisplay(QSize screen) {
    why_ = QStringLiteral("Windows: no X server to start");
    UseOffscreen(screen, QString());
}

TTestDisplay::~TTestDisplay() {
    RemoveOffscreenConfig();
}

QString TTestDisplay::WindowName(unsigned long) const {
    return {};
}

} // namespace settingstest
