#include "settings/Screenshots.h"

#include "Generics/APIRegistry.h"
#include "Generics/Crypt.h"
#include "Generics/Parameters.h"
#include "Generics/SettingsCatalogue.h"
#include "settings/AppConfig.h"
#include "settings/Main.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QStackedWidget>
#include <QTextCursor>

namespace {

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
    QApplication::processEvents();

    // The configuration page as the operator sees it after typing the password and testing it.
    const std::string stored = TAPIRegistry::GetString(AppConfFolder, catalogue::bs2_password);
    if (!stored.empty()) {
        window.FAppConfig->E_bs2_password->setText(
            QString::fromStdString(TCrypt::DecodePWDEx(stored, PwdSecurityString())));
        window.FAppConfig->btn_try_api_loginClick();
    }
    bool ok = Save(window, dir, "config.png");

    window.FAppConfigBtn_AccesAplicacioClick();
    ok = Save(window, dir, "parameters.png") && ok;

    window.imgTestClick();
    window.Btn_test_post_employeesClick();
    window.M_test->moveCursor(QTextCursor::Start);
    ok = Save(window, dir, "test.png") && ok;
    return ok;
}
