// Compiled into every QtTest program of the settings program (rather than taken from a library,
// whose object the linker may leave out): Wine passes no QT_ variable on to a program, so what the
// tests' environment says is said here too, before main. QtTest's results and Qt's warnings go to
// the standard streams (on Windows they go to the debugger channel otherwise, unseen by ctest), the
// offscreen platform unless a test chooses another, and where that platform finds fonts on Windows
// (without any, every text is measured wrongly).
#include <QByteArray>
#include <QtGlobal>

namespace {

const bool kQtEnvironment = [] {
    qputenv("QT_FORCE_STDERR_LOGGING", "1");
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
#ifdef BS2V_TEST_FONT_DIR
    if (!qEnvironmentVariableIsSet("QT_QPA_FONTDIR"))
        qputenv("QT_QPA_FONTDIR", BS2V_TEST_FONT_DIR);
#endif
    return true;
}();

} // namespace
