// The settings program over the file-backed settings store of Linux (Windows keeps the settings
// in the registry): a damaged settings file stops the program with its own message.
#include "SettingsTestSupport.h"

#include <QtTest>

#include <filesystem>

using namespace settingstest;
namespace fs = std::filesystem;

class SettingsFileTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TWindowEnvironment> env_;

private slots:
    void init() { env_ = std::make_unique<TWindowEnvironment>(); }
    void cleanup() { env_.reset(); }

    void aDamagedSettingsFileShowsItsOwnMessage() {
        QVERIFY(testsupport::PointSettingsStoreAt(env_->root.root()));
        Store("E_user_group", "Externos");
        const fs::path file = env_->root.root() / "SYSTEM" / "CurrentControlSet" / "Services" /
                              "BS2_VORLAN_CONF" / "values.reg";
        QVERIFY(fs::exists(file));
        testsupport::WriteFileText(file, "BS2V-SETTINGS 1\nsz \"E_user_group\" \"Externos\"\nsz \"Left\n");
        const TStopped stop = StartAndStop(*env_);
        const QString &shown = stop.message;
        const QString &title = stop.title;
        const int ended = stop.ended;
        const auto &w = stop.window;
        const QString prefix = QStringLiteral("The settings file '%1' is damaged (line 3: ")
                                   .arg(QString::fromStdString(file.string()));
        QVERIFY2(shown.startsWith(prefix), qPrintable(shown));
        QVERIFY2(shown.endsWith(QStringLiteral("correct or remove it")), qPrintable(shown));
        QCOMPARE(title, QStringLiteral("VORLAN Access To Biostar 2 (V.1.0.0)"));
        QCOMPARE(ended, 1);
        QVERIFY(w->Stopped());
        // The file is left as it was, for the administrator to repair.
        QVERIFY(testsupport::ReadFileText(file).find("sz \"Left\n") != std::string::npos);
    }
};

QTEST_MAIN(SettingsFileTest)
#include "test_settings_file.moc"
