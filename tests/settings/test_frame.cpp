// The configuration frame inside the real main window: first start, the login gate against
// bs2-sim, the stored connection values, the window geometry and the administrator stop.
#include "SettingsTestSupport.h"

#include "Generics/AppDefaults.h"
#include "Generics/LocalIP.h"
#include "Generics/Parameters.h"
#include "settings/ActivityIndicator.h"
#include "settings/AppConfig.h"
#include "tools/bs2-sim/Bs2Sim.h"

#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QStackedWidget>
#include <QtTest>

#include <regex>

using namespace settingstest;

namespace {

const QColor kGreen = QColor::fromRgba(0xFF008000);
const QColor kRed = QColor::fromRgba(0xFFFF0000);

QColor HeaderColour(const TFAppConfig &f) {
    return f.L_bs2_api_header->palette().color(QPalette::WindowText);
}

// The panels that only a successful login test opens.
bool FrameOpen(const TFAppConfig &f) {
    return !f.P_service->isHidden() && !f.LB_components->isHidden() && !f.P_AccesAplicacio->isHidden();
}
bool FrameGated(const TFAppConfig &f) {
    return !f.P_bs2_api->isHidden() && f.P_service->isHidden() && f.LB_components->isHidden() &&
           f.P_AccesAplicacio->isHidden();
}

void StoreConnection(const bs2sim::Bs2Sim &sim, const std::string &password) {
    Store("bs2-api-protocol", "http");
    Store("bs2-api-ip", "127.0.0.1");
    Store("bs2-api-port", std::to_string(sim.Port()));
    Store("bs2-userid", "admin");
    Store("bs2-password", Scrambled(password));
}

} // namespace

class FrameTest : public QObject {
    Q_OBJECT

    std::unique_ptr<testsupport::ScopedRegistryRoot> root_;
    std::unique_ptr<TModules> modules_;

    std::unique_ptr<TFMain> Start(TFrameHooks hooks = LoopbackHooks()) {
        return std::make_unique<TFMain>(modules_->Refs(), std::move(hooks));
    }

private slots:
    void init() {
        root_ = std::make_unique<testsupport::ScopedRegistryRoot>();
        modules_ = std::make_unique<TModules>();
        InitSettingsIdentity();
    }
    void cleanup() {
        modules_.reset();
        root_.reset();
    }

    void firstStartWithAnEmptyStore() {
        auto w = Start();
        TFAppConfig &f = *w->FAppConfig;
        QCOMPARE(w->windowTitle(), QStringLiteral("VORLAN Access To Biostar 2 (V.1.0.0)"));
        QVERIFY(f.RB_https->isChecked());
        QVERIFY(!f.RB_http->isChecked());
        QCOMPARE(f.E_bs2_api_port->text(), QStringLiteral("443"));
        QCOMPARE(f.E_bs2_api_ip->text(), QString::fromLatin1(kTestLocalIP));
        QVERIFY(f.E_bs2_userid->text().isEmpty());
        QVERIFY(f.E_bs2_password->text().isEmpty());
        QCOMPARE(f.L_bs2_api_header->text(), QStringLiteral("BIOSTAR2 API COMMUNICATION - UNAVAILABLE"));
        QCOMPARE(HeaderColour(f), kRed);
        QCOMPARE(f.ConnectionFlag(), 0);
        QVERIFY(FrameGated(f));
        QVERIFY(!f.Btn_AccesAplicacio->isEnabled());
        QCOMPARE(f.Btn_AccesAplicacio->text(), QStringLiteral(">> Parameters VORLAN Access Service >>"));
        QCOMPARE(w->TC->currentWidget(), w->TI_config);
        QCOMPARE(w->size(), QSize(550, 605));

        // Exactly the five parameter defaults and the three schedule values.
        const auto values = StoredValues();
        const std::map<std::string, std::string> texts = {
            {"E_user_group", "Externos"},
            {"E_api_url", appdefaults::ApiUrl},
            {"E_api_suburl_employees", "/access-control/employees"},
            {"E_api_suburl_recalculate_dni", "/access-control/employees-accomplishment-states"},
            {"E_api_version", "1.0"},
            {"refresh-users-timer-periodically-descripcio", "Refresh users"},
        };
        QCOMPARE(values.size(), size_t(8));
        for (const auto &[name, text] : texts) {
            QVERIFY2(values.count(name) == 1, name.c_str());
            QCOMPARE(values.at(name).type, TAPIRegistry::TValueType::String);
            QCOMPARE(values.at(name).text, text);
        }
        QCOMPARE(values.at("refresh-users-timer-periodically-start-time").type,
                 TAPIRegistry::TValueType::Integer);
        QCOMPARE(values.at("refresh-users-timer-periodically-start-time").integer, 0);
        QCOMPARE(values.at("refresh-users-timer-periodically-repetitions").integer, 240);
    }

    void storedDefaultsAreKeptOrRefilled() {
        Store("E_api_version", "");
        Store("E_user_group", "Contratas");
        auto w = Start();
        QCOMPARE(StoredString("E_api_version"), std::string("1.0"));
        QCOMPARE(StoredString("E_user_group"), std::string("Contratas"));
    }

    void loginTestOpensTheFrameAndStoresTheConnection() {
        bs2sim::Bs2Sim sim;
        sim.Start();
        auto w = Start();
        TFAppConfig &f = *w->FAppConfig;
        const auto before = StoredValues();

        // A refused login keeps the frame closed and stores nothing.
        f.RB_http->setChecked(true);
        f.E_bs2_api_ip->setText(QStringLiteral("127.0.0.1"));
        f.E_bs2_api_port->setText(QString::number(sim.Port()));
        f.E_bs2_userid->setText(QStringLiteral("admin"));
        f.E_bs2_password->setText(QStringLiteral("wrong"));
        QTest::mouseClick(f.btn_try_api_login, Qt::LeftButton);
        QCOMPARE(f.L_bs2_api_header->text(), QStringLiteral("BIOSTAR2 API COMMUNICATION - UNAVAILABLE"));
        QCOMPARE(HeaderColour(f), kRed);
        QCOMPARE(f.ConnectionFlag(), 0);
        QVERIFY(FrameGated(f));
        QVERIFY(!f.Btn_AccesAplicacio->isEnabled());
        const auto afterRefusal = StoredValues();
        QCOMPARE(afterRefusal.size(), before.size());
        QVERIFY(afterRefusal.count("bs2-api-url") == 0 && afterRefusal.count("bs2-password") == 0);

        // The right password opens it and stores the six values, the password scrambled.
        f.E_bs2_password->setText(QStringLiteral("admin"));
        QTest::mouseClick(f.btn_try_api_login, Qt::LeftButton);
        QCOMPARE(f.L_bs2_api_header->text(), QStringLiteral("BIOSTAR2 API COMMUNICATION"));
        QCOMPARE(HeaderColour(f), kGreen);
        QCOMPARE(f.ConnectionFlag(), 1);
        QVERIFY(FrameOpen(f));
        QVERIFY(f.Btn_AccesAplicacio->isEnabled());
        const std::string port = std::to_string(sim.Port());
        QCOMPARE(StoredString("bs2-api-protocol"), std::string("http"));
        QCOMPARE(StoredString("bs2-api-ip"), std::string("127.0.0.1"));
        QCOMPARE(StoredString("bs2-api-port"), port);
        QCOMPARE(StoredString("bs2-api-url"), "http://127.0.0.1:" + port + "/api/");
        QCOMPARE(StoredString("bs2-userid"), std::string("admin"));
        const std::string stored = StoredString("bs2-password");
        QVERIFY(stored != "admin");
        QCOMPARE(Unscrambled(stored), std::string("admin"));

        // The service display shows the service as not created yet.
        QCOMPARE(f.E_Service_Status->text(), QStringLiteral("Not Exist"));
        QCOMPARE(f.E_Service->text(), QStringLiteral("VORLAN service not created."));
        QCOMPARE(f.Btn_Service->text(), QStringLiteral("Create"));
        QVERIFY(f.Btn_Service->isEnabled());
        QVERIFY(f.AIndicator_ActualitzarServei->isHidden());

        // A later refusal closes the frame again but leaves the stored values as they were.
        f.E_bs2_password->setText(QStringLiteral("nope"));
        QTest::mouseClick(f.btn_try_api_login, Qt::LeftButton);
        QVERIFY(FrameGated(f));
        QCOMPARE(Unscrambled(StoredString("bs2-password")), std::string("admin"));
    }

    void enterInThePasswordFieldRunsTheTest() {
        bs2sim::Bs2Sim sim;
        sim.Start();
        auto w = Start();
        TFAppConfig &f = *w->FAppConfig;
        f.RB_http->setChecked(true);
        f.E_bs2_api_ip->setText(QStringLiteral("127.0.0.1"));
        f.E_bs2_api_port->setText(QString::number(sim.Port()));
        f.E_bs2_userid->setText(QStringLiteral("admin"));
        QTest::keyClicks(f.E_bs2_password, QStringLiteral("admin"));
        QVERIFY(FrameGated(f));
        QTest::keyClick(f.E_bs2_password, Qt::Key_Return);
        QCOMPARE(f.ConnectionFlag(), 1);
        QVERIFY(FrameOpen(f));
        QCOMPARE(StoredString("bs2-api-protocol"), std::string("http"));
    }

    void startUpTestsTheStoredLoginThenGates() {
        bs2sim::Bs2Sim sim;
        sim.Start();
        StoreConnection(sim, "admin");
        auto w = Start();
        TFAppConfig &f = *w->FAppConfig;
        QVERIFY(f.RB_http->isChecked());
        QCOMPARE(f.E_bs2_userid->text(), QStringLiteral("admin"));
        QCOMPARE(f.L_bs2_api_header->text(), QStringLiteral("BIOSTAR2 API COMMUNICATION"));
        QCOMPARE(HeaderColour(f), kGreen);
        QCOMPARE(f.ConnectionFlag(), 1);
        QVERIFY(f.Btn_AccesAplicacio->isEnabled());
        // The password is not kept: the operator must type it and test again to get in.
        QVERIFY(f.E_bs2_password->text().isEmpty());
        QVERIFY(FrameGated(f));
        QCOMPARE(sim.SessionCount(), size_t(1));
    }

    void aSecretBeyondLatin1IsNotStored() {
        bs2sim::Bs2Sim sim;
        sim.SetAdmin("admin", "pa\u20ACss");
        sim.Start();
        auto w = Start();
        TFAppConfig &f = *w->FAppConfig;
        f.RB_http->setChecked(true);
        f.E_bs2_api_ip->setText(QStringLiteral("127.0.0.1"));
        f.E_bs2_api_port->setText(QString::number(sim.Port()));
        f.E_bs2_userid->setText(QStringLiteral("admin"));
        f.E_bs2_password->setText(QString::fromUtf8("pa\u20ACss"));
        QTest::mouseClick(f.btn_try_api_login, Qt::LeftButton);
        QCOMPARE(sim.SessionCount(), size_t(1)); // the server took the password
        QCOMPARE(f.ConnectionFlag(), 0);
        QVERIFY(!IsStored("bs2-password"));
        QVERIFY(!IsStored("bs2-api-url"));
        QCOMPARE(f.E_bs2_password->toolTip(), TFAppConfig::kSecretRefusedText);
    }

    void addressFromAnOldUrl_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("port"); // "-" for none
        QTest::newRow("http with port") << "http://10.1.2.3:8080/api/"
                                        << "10.1.2.3"
                                        << "8080";
        QTest::newRow("https upper case") << "HTTPS://srv.local:443/api/"
                                          << "srv.local"
                                          << "443";
        QTest::newRow("name holding api") << "https://myapi:4443/api/"
                                          << "myapi"
                                          << "4443";
        QTest::newRow("name starting with api") << "http://apiserver:81/api/"
                                                << "apiserver"
                                                << "81";
        QTest::newRow("no port") << "https://bs2host/api/"
                                 << "bs2host"
                                 << "-";
        QTest::newRow("no scheme") << "bs2host:9000/api/"
                                   << "bs2host"
                                   << "9000";
        QTest::newRow("no path") << "http://bs2host:9001"
                                 << "bs2host"
                                 << "9001";
        QTest::newRow("extra slashes") << "http:///bs2host:1/api/"
                                       << "bs2host"
                                       << "1";
    }
    void addressFromAnOldUrl() {
        QFETCH(QString, url);
        QFETCH(QString, address);
        QFETCH(QString, port);
        const TBs2UrlParts parts = SplitBs2ApiUrl(url.toStdString());
        QCOMPARE(QString::fromStdString(parts.address), address);
        QCOMPARE(parts.port ? QString::fromStdString(*parts.port) : QStringLiteral("-"), port);
    }

    void anOldUrlFillsAddressAndPortAtStart() {
        // Only loopback here: nothing listens on port 1, so the start-up test fails quickly.
        Store("bs2-api-url", "http://127.0.0.1:1/api/");
        auto w = Start();
        TFAppConfig &f = *w->FAppConfig;
        QCOMPARE(f.E_bs2_api_ip->text(), QStringLiteral("127.0.0.1"));
        QCOMPARE(f.E_bs2_api_port->text(), QStringLiteral("1"));
        QCOMPARE(StoredString("bs2-api-port"), std::string("1"));
        // The protocol follows bs2-api-protocol alone: absent means HTTPS.
        QVERIFY(f.RB_https->isChecked());
        QVERIFY(!IsStored("bs2-api-ip"));
    }

    void geometryIsRestoredAndStored() {
        StoreInteger("Left", 30);
        StoreInteger("Top", 20);
        StoreInteger("Width", 420);
        StoreInteger("Height", 500);
        StoreInteger("WindowState", 0);
        QRect closedAt;
        {
            auto w = Start();
            w->show();
            QCOMPARE(w->frameGeometry(), QRect(30, 20, 420, 500));
            w->move(40, 25);
            w->resize(500, 520);
            closedAt = w->frameGeometry();
            QVERIFY(w->close());
        }
        const auto values = StoredValues();
        QCOMPARE(values.at("Left").integer, closedAt.left());
        QCOMPARE(values.at("Top").integer, closedAt.top());
        QCOMPARE(values.at("Width").integer, closedAt.width());
        QCOMPARE(values.at("Height").integer, closedAt.height());
        QCOMPARE(values.at("WindowState").integer, 0);
        // The next start gives back the same window, not one a frame larger.
        auto again = Start();
        again->show();
        QCOMPARE(again->frameGeometry(), closedAt);
    }

    void aWindowOffTheDesktopComesBack() {
        const QRect desktop = QGuiApplication::primaryScreen()->virtualGeometry();
        StoreInteger("Left", desktop.width() + 100);
        StoreInteger("Top", -40);
        StoreInteger("Width", 300);
        StoreInteger("Height", 200);
        auto w = Start();
        QCOMPARE(w->frameGeometry().topLeft(), QPoint(0, 0));
        QCOMPARE(w->frameGeometry().size(), QSize(300, 200));
    }

    void unreadableGeometryFallsBackAndStateIsRestored() {
        Store("Width", "wide"); // a text where a number belongs
        StoreInteger("WindowState", 2);
        auto w = Start();
        QCOMPARE(w->width(), 550);
        QCOMPARE(w->height(), 605);
        QVERIFY(w->windowState() & Qt::WindowMaximized);
    }

    void aSettingsFolderThatCannotBeOpenedStopsTheProgram() {
        // A root below a regular file cannot be created, whoever runs the test.
        testsupport::TempDir dir;
        testsupport::WriteFileText(dir.path() / "file", "x");
        if (!testsupport::PointSettingsStoreAt(dir.path() / "file" / "registry"))
            QSKIP("the settings store is the registry here; an unopenable root exists only for the "
                  "file-backed store");
        QString shown;
        TModalAnswerer answer([&](QWidget *modal) {
            auto *box = qobject_cast<QMessageBox *>(modal);
            QVERIFY(box != nullptr);
            shown = box->text();
            box->accept();
        });
        int ended = 0;
        TFrameHooks hooks = LoopbackHooks();
        hooks.programEnd = [&] { ++ended; };
        auto w = Start(hooks);
        QVERIFY(answer.Answered());
        QCOMPARE(shown, QStringLiteral("\"VORLAN Access To Biostar 2\" must be executed as Administrator !"));
        QCOMPARE(ended, 1);
        QVERIFY(w->Stopped());
        // Nothing after the stop: no schedule panel was built.
        QVERIFY(w->FAppConfig->panelSettings().empty());
    }

    void localAddressIsAnIPv4() {
        const std::string ip = LocalIPv4Address();
        std::smatch m;
        QVERIFY2(std::regex_match(ip, m, std::regex(R"((\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3}))")),
                 ip.c_str());
        for (size_t i = 1; i <= 4; ++i)
            QVERIFY2(std::stoi(m[i].str()) <= 255, ip.c_str());
        // Loopback only as the fallback.
        QVERIFY(ip == "127.0.0.1" || ip.rfind("127.", 0) != 0);
    }
};

QTEST_MAIN(FrameTest)
#include "test_frame.moc"
