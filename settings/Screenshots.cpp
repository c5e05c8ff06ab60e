#include "settings/Screenshots.h"

#include "Generics/APIRegistry.h"
#include "Generics/Crypt.h"
#include "Generics/Parameters.h"
#include "Generics/SettingsCatalogue.h"
#include "settings/AppConfig.h"
#include "settings/Main.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QStackedWidget>
#include <QTextCursor>

namespace {

// Serves events until the window's background work has ended, within a bound.
bool WaitIdle(TFMain &window) {
    QElapsedTimer clock;
    clock.start();
    while (window.FAppConfig->LoginTestRunning() || window.TestRunning() ||
           window.FAppConfig->ServiceStateReading()) {
        if (clock.elapsed() > 120000)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

bool Save(TFMain &window, const QDir &dir, const char *file) {
    QApplication::processEvents();
    return window.grab().save(dir.filePath(QString::fromLatin1(file)), "PNG");
}

} // namespace

bool SaveScreenshots(TFMain &window, const QString &dirText) {
    QDir dir(dirText);
    if (!dir.exists() && !QDir().mkpath(dirText))
        return false;
    window.show();
    // The pictures show the default size, whatever the offscreen screen is.
    window.resize(550, 605);
    QApplication::processEvents();
    bool ok = WaitIdle(window);

    // The configuration page as the operator sees it after typing the password and testing it.
    const std::string stored = TAPIRegistry::GetString(AppConfFolder, catalogue::bs2_password);
    if (!stored.empty()) {
        window.FAppConfig->E_bs2_password->setText(
            QString::fromStdString(TCrypt::DecodePWDEx(stored, PwdSecurityString())));
        window.FAppConfig->btn_try_api_loginClick();
        ok = WaitIdle(window) && ok;
    }
    ok = Save(window, dir, "config.png") && ok;

    window.FAppConfigBtn_AccesAplicacioClick();
    ok = Save(window, dir, "parameters.png") && ok;

    window.imgTestClick();
    window.Btn_test_post_employeesClick();
    ok = WaitIdle(window) && ok;
    window.M_test->moveCursor(QTextCursor::Start);
    ok = Save(window, dir, "test.png") && ok;

    // The plan of the service's next cycle (or the line that says why there is none).
    window.Btn_test_planClick();
    ok = WaitIdle(window) && ok;
    ok = Save(window, dir, "plan.png") && ok;
    return ok;
}
