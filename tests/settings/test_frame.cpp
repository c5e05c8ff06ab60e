// The configuration frame inside the real main window: first start, the login gate against
// bs2-sim, the stored connection values, the window geometry and the administrator stop.
#include "SettingsTestSupport.h"

#include "Generics/LocalIP.h"
#include "Generics/Parameters.h"
#include "Generics/SettingsCatalogue.h"
#include "Generics/Utf8Path.h"
#include "settings/ActivityIndicator.h"
#include "settings/AppConfig.h"
#include "settings/SettingsWidgets.h"
#include "support/LoopbackServer.h"
#include "tools/bs2-sim/Bs2Sim.h"

#include <QFileDialog>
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

#include <filesystem>

using namespace settingstest;
namespace fs = std::filesystem;

namespace {

// fromRgba reads the number as alpha, red, green, blue: 0xFF008000 is an opaque colour with green
// 0x80 (128). The alpha byte matters, because QColor compares it too and the heading's colour is
// opaque.
const QColor kGreen = QColor::fromRgba(0xFF008000);
const QColor kRed = QColor::fromRgba(0xFFFF0000);

// Reads the palette's WindowText role, so the checks follow the colour set in the palette and need
// no painted window.
QColor HeaderColour(const TFAppConfig &f) {
    return f.L_bs2_api_header->palette().color(QPalette::WindowText);
}

// The panels that only a successful login test opens.
bool FrameOpen(const TFAppConfig &f) {
    // isHidden() rather than !isVisible(): many tests never show the window, and a child of a
    // window that is not shown is never visible, whereas isHidden() tells whether the panel itself
    // is hidden.
    return !f.P_service->isHidden() && !f.LB_components->isHidden() && !f.P_AccesAplicacio->isHidden();
}
// Not the negation of FrameOpen: all three panels must be hidden and the connection panel must be
// there. A half-open frame, say with P_service alone shown, fails both checks.
bool FrameGated(const TFAppConfig &f) {
    return !f.P_bs2_api->isHidden() && f.P_service->isHidden() && f.LB_components->isHidden() &&
           f.P_AccesAplicacio->isHidden();
}

// Puts a connection into the store as a successful login test would, but without bs2-api-url. The
// tests call it after the simulator's start, because the port is read here, and before building
// the window, whose start-up login test uses these values.
void StoreConnection(const bs2sim::Bs2Sim &sim, const std::string &password) {
    Store("bs2-api-protocol", "http");
    Store("bs2-api-ip", "127.0.0.1");
    Store("bs2-api-port", std::to_string(sim.Port()));
    Store("bs2-userid", "admin");
    Store("bs2-password", Scrambled(password));
}

// The simulator's logins wait for ten minutes (the first `count` of them; -1: all), and the
// window's client waits as long, so only a cancel or the window's closing ends the test sooner.
void HangLogins(bs2sim::Bs2Sim &sim, int count = -1) {
    bs2sim::Fault hang;
    hang.path = "login";
    hang.delay = std::chrono::minutes(10);
    hang.count = count;
    sim.AddFault(hang);
}
TFrameHooks PatientHooks() {
    TFrameHooks hooks = LoopbackHooks();
    // 600000 ms are the ten minutes of HangLogins. With shorter limits a time-out could end the
    // test first, and the cancel and close tests would pass for the wrong reason.
    hooks.loginTimeouts =
        std::make_pair(std::chrono::milliseconds(600000), std::chrono::milliseconds(600000));
    return hooks;
}

} // namespace

// Qt Test runs the private slots as test functions. The helpers above that section are plain
// private members, so they are not run as tests.
class FrameTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TWindowEnvironment> env_;

    // Needs env_, which init() makes. Tests read the outcome of the start-up login right after
    // this call, so it suits servers that answer or refuse. Tests that must look at a login still
    // in progress build TFMain directly instead.
    std::unique_ptr<TFMain> Start(TFrameHooks hooks = LoopbackHooks()) {
        return StartWindow(*env_, std::move(hooks));
    }
    // The namespace has to be named: inside the class the plain name finds this member, which
    // takes no argument and hides the function of the same name.
    TStopped StartAndStop() { return settingstest::StartAndStop(*env_); }

    // A click on the test button, and its end.
    static void TryLogin(TFAppConfig &f) {
        // A failing QVERIFY returns from this helper only. The calling test goes on, and its next
        // checks then see the state of a login that has not ended.
        QTest::mouseClick(f.btn_try_api_login, Qt::LeftButton);
        QVERIFY(WaitLogin(f));
    }

private slots:
    // Runs before each test function and before each data row, so none of them shares an
    // environment with another. The windows are locals of the test functions and refer to env_, so
    // they are gone by the time cleanup() resets it.
    void init() { env_ = std::make_unique<TWindowEnvironment>(); }
    void cleanup() { env_.reset(); }

    // With nothing stored the window proposes HTTPS, port 443 and the local address, and already
    // runs its login test against them. That is why an outcome and a cause can be checked although
    // nobody pressed the button.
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
        QCOMPARE(WithoutMnemonic(f.Btn_AccesAplicacio->text()),
                 QStringLiteral(">> Parameters VORLAN Access Service >>"));
        QCOMPARE(w->TC->currentWidget(), w->TI_config);
        // 550 is the width used when no usable one is stored;
        // unreadableGeometryFallsBackAndStateIsRestored expects the same number for a stored text.
        QCOMPARE(w->width(), 550);
        // Nothing listens at the proposed address: the cause is said under the heading.
        QCOMPARE(f.LastLoginOutcome().cause, TBs2LoginCause::ConnectionRefused);
        QCOMPARE(
            f.L_bs2_api_cause->text(),
            QStringLiteral("Connection refused: nothing answers on %1:443").arg(QLatin1String(kTestLocalIP)));

        // Exactly the five parameter defaults and the three schedule values.
        const auto values = StoredValues();
        // The six texts: five parameter defaults and the schedule's description. The schedule's
        // two integers are checked separately below.
        const std::map<std::string, std::string> texts = {
            {"E_user_group", "Externos"},
            {"E_api_url", catalogue::FirstStartText(catalogue::E_api_url)},
            {"E_api_suburl_employees", "/access-control/employees"},
            {"E_api_suburl_recalculate_dni", "/access-control/employees-accomplishment-states"},
            {"E_api_version", "1.0"},
            {"refresh-users-timer-periodically-descripcio", "Refresh users"},
        };
        // 6 texts + 2 integers = 8. The exact count also proves that the failed start-up login
        // stored no connection value.
        QCOMPARE(values.size(), size_t(8));
        for (const auto &[name, text] : texts) {
            // Looked up with count() first, so that a missing name is reported by that name; at()
            // would throw instead.
            QVERIFY2(values.count(name) == 1, name.c_str());
            QCOMPARE(values.at(name).type, TAPIRegistry::TValueType::String);
            QCOMPARE(values.at(name).text, text);
        }
        QCOMPARE(values.at("refresh-users-timer-periodically-start-time").type,
                 TAPIRegistry::TValueType::Integer);
        QCOMPARE(values.at("refresh-users-timer-periodically-start-time").integer, 0);
        QCOMPARE(values.at("refresh-users-timer-periodically-repetitions").integer, 240);
    }

    // An empty stored text counts as missing and gets the default, here "1.0". A text that is not
    // empty stays, even where it differs from the default: "Contratas" is not replaced by
    // "Externos".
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
        // Taken after the start, because the start itself writes the default values. Taken
        // earlier, the count would differ even though the refused login stored nothing.
        const auto before = StoredValues();

        // A refused login keeps the frame closed and stores nothing.
        f.RB_http->setChecked(true);
        f.E_bs2_api_ip->setText(QStringLiteral("127.0.0.1"));
        f.E_bs2_api_port->setText(QString::number(sim.Port()));
        f.E_bs2_userid->setText(QStringLiteral("admin"));
        f.E_bs2_password->setText(QStringLiteral("wrong"));
        TryLogin(f);
        QCOMPARE(f.L_bs2_api_header->text(), QStringLiteral("BIOSTAR2 API COMMUNICATION - UNAVAILABLE"));
        QCOMPARE(HeaderColour(f), kRed);
        QCOMPARE(f.ConnectionFlag(), 0);
        QVERIFY(FrameGated(f));
        QVERIFY(!f.Btn_AccesAplicacio->isEnabled());
        // An equal count shows that the refusal added no name; the two lookups below name the
        // values that would matter most.
        const auto afterRefusal = StoredValues();
        QCOMPARE(afterRefusal.size(), before.size());
        QVERIFY(!afterRefusal.contains("bs2-api-url") && !afterRefusal.contains("bs2-password"));

        // The right password opens it and stores the six values, the password scrambled.
        f.E_bs2_password->setText(QStringLiteral("admin"));
        TryLogin(f);
        QCOMPARE(f.L_bs2_api_header->text(), QStringLiteral("BIOSTAR2 API COMMUNICATION"));
        QVERIFY(f.L_bs2_api_cause->text().isEmpty());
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
        // Both checks are needed: a password stored as plain text fails the first, and one that
        // cannot be turned back into what was typed fails the second.
        QVERIFY(stored != "admin");
        QCOMPARE(Unscrambled(stored), std::string("admin"));

        // No service to show (on Linux the test points systemctl nowhere: no systemd, and "Create"
        // cannot be pressed; on Windows the service control manager has none).
        QVERIFY(WaitFor([&] { return !f.ServiceStateReading(); }));
        // Compared only after the reading of the service state has ended. What is expected differs
        // by platform, so status, sentence and the state of the button come from NoService() and
        // not from fixed texts.
        const TNoService none = NoService();
        QCOMPARE(f.E_Service_Status->text(), none.status);
        QCOMPARE(f.E_Service->text(), none.sentence);
        QCOMPARE(WithoutMnemonic(f.Btn_Service->text()), QStringLiteral("Create"));
        QCOMPARE(f.Btn_Service->isEnabled(), none.canCreate);
        QVERIFY(f.AIndicator_ActualitzarServei->isHidden());

        // A later refusal closes the frame again but leaves the stored values as they were.
        f.E_bs2_password->setText(QStringLiteral("nope"));
        // The password field already has a new text here, so the comparison below tells the stored
        // password, still "admin", from the typed one, "nope".
        TryLogin(f);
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
        // Typed key by key, as an operator would. The gate is checked before Return is pressed,
        // which shows that filling in the right password does not open the frame by itself.
        QTest::keyClicks(f.E_bs2_password, QStringLiteral("admin"));
        QVERIFY(FrameGated(f));
        QTest::keyClick(f.E_bs2_password, Qt::Key_Return);
        QVERIFY(WaitLogin(f));
        QCOMPARE(f.ConnectionFlag(), 1);
        QVERIFY(FrameOpen(f));
        QCOMPARE(StoredString("bs2-api-protocol"), std::string("http"));
    }

    // The connection state and the gate are separate. A start-up login that succeeds turns the
    // heading green, sets the flag to 1 and enables the button, yet the panels stay hidden; only a
    // test started by the operator opens them.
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
        // One session means that the start-up login reached the server exactly once.
        QCOMPARE(sim.SessionCount(), size_t(1));
    }

    void aSecretBeyondLatin1IsNotStored() {
        bs2sim::Bs2Sim sim;
        // U+20AC lies beyond U+00FF, the last character of Latin-1. The simulator takes the
        // password as UTF-8 text, and the field below is filled from the same bytes, so the login
        // itself succeeds.
        sim.SetAdmin("admin", "pa\u20ACss");
        sim.Start();
        auto w = Start();
        TFAppConfig &f = *w->FAppConfig;
        f.RB_http->setChecked(true);
        f.E_bs2_api_ip->setText(QStringLiteral("127.0.0.1"));
        f.E_bs2_api_port->setText(QString::number(sim.Port()));
        f.E_bs2_userid->setText(QStringLiteral("admin"));
        f.E_bs2_password->setText(QString::fromUtf8("pa\u20ACss"));
        TryLogin(f);
        QCOMPARE(sim.SessionCount(), size_t(1)); // the server took the password
        // The session above shows that the login was accepted, so the flag stays 0 because the
        // secret cannot be stored. A window that treated this as success would run on a connection
        // the next start could not repeat.
        QCOMPARE(f.ConnectionFlag(), 0);
        QVERIFY(!IsStored("bs2-password"));
        QVERIFY(!IsStored("bs2-api-url"));
        // The reason is given twice: at the field that causes it and on the line under the
        // heading.
        QCOMPARE(f.E_bs2_password->toolTip(), TFAppConfig::kSecretRefusedText);
        QCOMPARE(f.L_bs2_api_cause->text(), TFAppConfig::kSecretRefusedText);
    }

    void anOldUrlFillsAddressAndPortAtStart() {
        // Only loopback here: nothing listens on port 1, so the start-up test fails quickly.
        Store("bs2-api-url", "http://127.0.0.1:1/api/");
        auto w = Start();
        TFAppConfig &f = *w->FAppConfig;
        QCOMPARE(f.E_bs2_api_ip->text(), QStringLiteral("127.0.0.1"));
        QCOMPARE(f.E_bs2_api_port->text(), QStringLiteral("1"));
        // Only the port taken from the URL is written back to the store. The address fills its
        // field but is not stored, as the last check shows.
        QCOMPARE(StoredString("bs2-api-port"), std::string("1"));
        // The protocol follows bs2-api-protocol alone: absent means HTTPS.
        QVERIFY(f.RB_https->isChecked());
        QVERIFY(!IsStored("bs2-api-ip"));
    }

    void anOldUrlThatIsNoBioStar2AddressIsLeftAlone() {
        // Without its scheme the text names no protocol: the address is the machine's, as with
        // nothing stored, and the port stays unset.
        Store("bs2-api-url", "127.0.0.1:1/api/");
        auto w = Start();
        TFAppConfig &f = *w->FAppConfig;
        QCOMPARE(f.E_bs2_api_ip->text(), QString::fromLatin1(kTestLocalIP));
        // The text holds port 1, so 443 shows that no part of it was used, not even the part that
        // looks like a port.
        QCOMPARE(f.E_bs2_api_port->text(), QStringLiteral("443"));
        QVERIFY(!IsStored("bs2-api-port"));
        // The unusable text is neither removed nor rewritten by the start.
        QCOMPARE(StoredString("bs2-api-url"), std::string("127.0.0.1:1/api/"));
    }

    // The four stored numbers describe the window with its frame, which is why frameGeometry() is
    // compared throughout. Storing the inner size but restoring it as the outer one, or the
    // reverse, would change the window a little at every start.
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
            // Asked of the window and not written as (40, 25, 500, 520): move() places the frame,
            // but resize() sets the size without it. With a title bar of 30 pixels and no other
            // border the height here would be 550.
            closedAt = w->frameGeometry();
            // Closing is what stores the geometry. The block then destroys the window, so that the
            // values are read, and the second window is started, with the first one gone.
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

    void aWindowOffTheScreenComesBackCentred() {
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        // Past the right edge on a screen of any width: 1920 gives 2020. The top is outside as
        // well, at -40.
        StoreInteger("Left", area.width() + 100);
        StoreInteger("Top", -40);
        StoreInteger("Width", 500);
        StoreInteger("Height", 520);
        auto w = Start();
        w->show();
        // Only the position is given up; the stored size stays. For an area of 1920 x 1080 at (0,
        // 0) the centre is (959, 539), and moveCenter() puts the top left corner at (710, 280).
        QRect expected(0, 0, 500, 520);
        expected.moveCenter(area.center());
        QCOMPARE(w->frameGeometry(), expected);
    }

    void unreadableGeometryFallsBackAndStateIsRestored() {
        Store("Width", "wide"); // a text where a number belongs
        StoreInteger("WindowState", 2);
        auto w = Start();
        // The window is not shown here, so the maximised state is set but has not yet changed the
        // size, and the fallback width can still be read.
        QCOMPARE(w->width(), 550);
        QVERIFY(w->windowState() & Qt::WindowMaximized);
    }

    void aSettingsFolderThatCannotBeOpenedStopsTheProgram() {
        testsupport::TempDir dir;
        // Has to come before the start, which tries to open the store. The folder is declared
        // before the stopped window and therefore outlives it.
        testsupport::PointSettingsStoreAtAnUnopenableRoot(dir.path());
        const TStopped stop = StartAndStop();
        const QString &shown = stop.message;
        const QString &title = stop.title;
        const int ended = stop.ended;
        // The window object still exists after the stop, so it can be asked how far its
        // construction got.
        const auto &w = stop.window;
        QCOMPARE(shown, QStringLiteral("\"VORLAN Access To Biostar 2\" must be executed as Administrator !"));
        QCOMPARE(title, QStringLiteral("VORLAN Access To Biostar 2 (V.1.0.0)"));
        QCOMPARE(ended, 1);
        QVERIFY(w->Stopped());
        // Nothing after the stop: no schedule panel was built.
        QVERIFY(w->FAppConfig->panelSettings().empty());
    }

    // The "server" texts are read by the test function, which picks the server, the TLS set-up,
    // the CA file and the HTTP status from their beginnings and endings. A changed text here can
    // silently select another server there.
    void loginFailureCauses_data() {
        QTest::addColumn<QString>("server"); // what answers at the address tested
        QTest::addColumn<QString>("password");
        // The cause travels as an int, because a column of the enum's own type would have to be
        // known to Qt's meta-type system.
        QTest::addColumn<int>("cause");
        QTest::addColumn<QString>("says"); // a part of the line under the heading
        QTest::newRow("refused port") << "none"
                                      << "admin" << int(TBs2LoginCause::ConnectionRefused)
                                      << "Connection refused: nothing answers on 127.0.0.1:1";
        QTest::newRow("wrong password") << "bs2-sim"
                                        << "wrong" << int(TBs2LoginCause::WrongLogin)
                                        << "Wrong login id or password (code 101: Failed to login";
        // The advice first, so that a narrow window never cuts it off.
        QTest::newRow("self-signed certificate")
            << "bs2-sim https"
            << "admin" << int(TBs2LoginCause::CertificateNotTrusted)
            << "Certificate not trusted: choose the server's certificate as CA file, or add it to the "
               "system's trust store (";
        QTest::newRow("CA file without a certificate")
            << "bs2-sim https, CA file not a certificate"
            << "admin" << int(TBs2LoginCause::CaFile) << "holds no certificate";
        QTest::newRow("hung server") << "bs2-sim hung"
                                     << "admin" << int(TBs2LoginCause::Timeout) << "did not answer in time";
        QTest::newRow("not a BioStar 2 API")
            << "web page"
            << "admin" << int(TBs2LoginCause::NotBioStar2) << "Not a BioStar 2 API at http://127.0.0.1:";
        // Told by the kind of the client's error and its status, not by its text.
        QTest::newRow("server error") << "web page 503"
                                      << "admin" << int(TBs2LoginCause::ServerError) << ": HTTP 503";
        QTest::newRow("no such path") << "web page 404"
                                      << "admin" << int(TBs2LoginCause::NotBioStar2) << ": HTTP 404";
        // The reply is valid JSON with no HTTP error, so only the missing member shows that this
        // is no BioStar 2 API.
        QTest::newRow("a refusal without a status")
            << "web page {}"
            << "admin" << int(TBs2LoginCause::NotBioStar2) << "the reply has no \"Response\" status";
    }
    void loginFailureCauses() {
        QFETCH(QString, server);
        QFETCH(QString, password);
        QFETCH(int, cause);
        QFETCH(QString, says);
        // An exact comparison on purpose: the row with the unusable CA file also begins with
        // "bs2-sim https", but it fails on the file and not on the server's certificate, so it
        // runs under Wine too.
        if (server == QLatin1String("bs2-sim https") && testsupport::UnderWine())
            QSKIP("Wine's Schannel accepts any server certificate: it does not check the chain against the "
                  "certificate store as Windows does");
        // Declared before the simulator and the window, so it is destroyed after them and the
        // certificate files last as long as their users.
        testsupport::TempDir dir;
        bs2sim::Config config;
        if (server.startsWith(QLatin1String("bs2-sim https"))) {
            config.tlsCertFile = (dir.path() / "cert.pem").string();
            config.tlsKeyFile = (dir.path() / "key.pem").string();
            bs2sim::WriteSelfSignedCertificate(config.tlsCertFile, config.tlsKeyFile);
        }
        // Both servers are built for each row, but only the one that the row names is started
        // further down.
        bs2sim::Bs2Sim sim(config);
        testsupport::LoopbackServer web;
        // The handler captures the row's text by value, because it runs on the server's side,
        // outside this function's own flow. It has to be registered before web.Start().
        web.server.Post("/api/login", [server](const httplib::Request &, httplib::Response &res) {
            if (server == QLatin1String("web page {}")) {
                res.set_content("{}", "application/json");
            } else if (server.startsWith(QLatin1String("web page 5")) ||
                       server.startsWith(QLatin1String("web page 4"))) {
                // "web page " has nine characters, so mid(9) leaves the status: "web page 503"
                // gives 503.
                res.status = server.mid(9).toInt();
                // Tells a client that honours the header to retry without waiting, so that an
                // answer such as 503 does not hold up the test.
                res.set_header("Retry-After", "0");
                res.set_content("<html><body>No</body></html>", "text/html");
            } else {
                res.set_content("<html><body>Welcome</body></html>", "text/html");
            }
        });
        QString port = QStringLiteral("1");
        if (server.startsWith(QLatin1String("bs2-sim"))) {
            sim.Start();
            port = QString::number(sim.Port());
        } else if (server.startsWith(QLatin1String("web page"))) {
            web.Start();
            port = QString::number(web.port());
        }
        if (server == QLatin1String("bs2-sim hung")) {
            bs2sim::Fault hang;
            hang.path = "login";
            hang.delay = std::chrono::minutes(1);
            hang.drop = true;
            sim.AddFault(hang);
        }
        TFrameHooks hooks = LoopbackHooks();
        // Well below the minute for which the hung server holds its answer: 5000 and 1000 ms
        // against 60000. That row therefore ends by the time-out and not by the dropped
        // connection.
        hooks.loginTimeouts =
            std::make_pair(std::chrono::milliseconds(5000), std::chrono::milliseconds(1000));
        // Nothing is stored, so the start-up test goes to the proposed address and uses up none of
        // this row's server. The fields are pointed at that server only afterwards.
        auto w = Start(hooks);
        TFAppConfig &f = *w->FAppConfig;
        (server.startsWith(QLatin1String("bs2-sim https")) ? f.RB_https : f.RB_http)->setChecked(true);
        if (server.endsWith(QLatin1String("not a certificate"))) {
            // The file exists and can be read, so the failure comes from its content and not from
            // a wrong path.
            testsupport::WriteFileText(dir.path() / "notes.txt", "the server's certificate is elsewhere\n");
            f.E_bs2_api_ca_file->setText(QString::fromStdString((dir.path() / "notes.txt").string()));
        }
        f.E_bs2_api_ip->setText(QStringLiteral("127.0.0.1"));
        f.E_bs2_api_port->setText(port);
        f.E_bs2_userid->setText(QStringLiteral("admin"));
        f.E_bs2_password->setText(password);
        TryLogin(f);
        QCOMPARE(int(f.LastLoginOutcome().cause), cause);
        const QString line = f.L_bs2_api_cause->text();
        QVERIFY2(line.contains(says), qPrintable(line));
        // The tooltip carries the same text, so the cause can still be read where the window is
        // too narrow for the line. It must be a single line even when it quotes the server or a
        // library.
        QCOMPARE(f.L_bs2_api_cause->toolTip(), line);
        QVERIFY(!line.contains(QLatin1Char('\n')));
        QCOMPARE(f.L_bs2_api_header->text(), QStringLiteral("BIOSTAR2 API COMMUNICATION - UNAVAILABLE"));
        QVERIFY(FrameGated(f));
        QVERIFY(!IsStored("bs2-api-url"));
    }

    void blanksAroundAddressAndPortAreTrimmed() {
        bs2sim::Bs2Sim sim;
        sim.Start();
        auto w = Start();
        TFAppConfig &f = *w->FAppConfig;
        f.RB_http->setChecked(true);
        f.E_bs2_api_ip->setText(QStringLiteral("  127.0.0.1 "));
        // For port 8080 the field holds a blank, "8080" and a tab. The trimmed texts must appear
        // in the fields as well as in the stored URL, which would be unusable with blanks inside.
        f.E_bs2_api_port->setText(QStringLiteral(" %1\t").arg(sim.Port()));
        f.E_bs2_userid->setText(QStringLiteral("admin"));
        f.E_bs2_password->setText(QStringLiteral("admin"));
        TryLogin(f);
        QCOMPARE(f.ConnectionFlag(), 1);
        QCOMPARE(f.E_bs2_api_ip->text(), QStringLiteral("127.0.0.1"));
        QCOMPARE(f.E_bs2_api_port->text(), QString::number(sim.Port()));
        QCOMPARE(StoredString("bs2-api-url"), sim.BaseUrl());
    }

    void theCaFileTrustsAServerOfItsOwnMaking() {
        // In a folder whose name is not ASCII, as "C:\Año é" may be.
        testsupport::TempDir dir;
        // The u8 literal makes the path from UTF-8, whatever code page the system uses.
        const fs::path folder = dir.path() / fs::path(u8"Año é");
        fs::create_directories(folder);
        bs2sim::Config config;
        // UTF-8 from here on: QString::fromStdString() decodes UTF-8, so the field and the stored
        // value can be compared with this same string. On Windows path.string() would use the
        // system's code page instead.
        config.tlsCertFile = PathUtf8(folder / "bs2 server.pem");
        config.tlsKeyFile = PathUtf8(folder / "key.pem");
        // The files have to exist before the simulator starts serving with them.
        bs2sim::WriteSelfSignedCertificate(config.tlsCertFile, config.tlsKeyFile);
        bs2sim::Bs2Sim sim(config);
        sim.Start();
        auto w = Start();
        w->show();
        TFAppConfig &f = *w->FAppConfig;
        QVERIFY(f.E_bs2_api_ca_file->text().isEmpty());
        // The chooser puts the chosen file into the field.
        QString chooserTitle;
        // Set up before the click, since a modal dialog may keep the click from returning until it
        // is closed. A failing check inside the lambda leaves only the lambda, so the wait below
        // and the comparison of the title still decide.
        TModalAnswerer answer([&](QWidget *modal) {
            auto *chooser = qobject_cast<QFileDialog *>(modal);
            QVERIFY(chooser != nullptr);
            chooserTitle = chooser->windowTitle();
            ChooseFile(chooser, QString::fromStdString(config.tlsCertFile));
        });
        QTest::mouseClick(f.Btn_bs2_api_ca_file, Qt::LeftButton);
        QVERIFY(WaitFor([&] { return answer.Answered() && QApplication::activeModalWidget() == nullptr; }));
        QCOMPARE(chooserTitle, QStringLiteral("Select CA File"));
        QCOMPARE(f.E_bs2_api_ca_file->text(), QString::fromStdString(config.tlsCertFile));
        f.RB_https->setChecked(true);
        // By the certificate's DNS name: with a CA file, Schannel's libcurl matches DNS names only.
        f.E_bs2_api_ip->setText(QStringLiteral("localhost"));
        f.E_bs2_api_port->setText(QString::number(sim.Port()));
        f.E_bs2_userid->setText(QStringLiteral("admin"));
        f.E_bs2_password->setText(QStringLiteral("admin"));
        TryLogin(f);
        // Prints the cause shown to the operator when the login fails, as a bare flag would not
        // tell a certificate problem from a wrong address.
        QVERIFY2(f.ConnectionFlag() == 1, qPrintable(f.L_bs2_api_cause->text()));
        QCOMPARE(StoredString("bs2-api-ca-file"), config.tlsCertFile);
        QCOMPARE(StoredString("bs2-api-url"), "https://localhost:" + std::to_string(sim.Port()) + "/api/");
        // The next start shows it and the start-up test uses it.
        w.reset();
        // The first window is destroyed before this one starts. Nothing is typed or chosen again,
        // so flag 1 proves that the stored CA file, address and password are enough together.
        auto again = Start();
        QCOMPARE(again->FAppConfig->E_bs2_api_ca_file->text(), QString::fromStdString(config.tlsCertFile));
        QCOMPARE(again->FAppConfig->ConnectionFlag(), 1);
    }

    void aHungServerLeavesTheWindowResponsive() {
        bs2sim::Bs2Sim sim;
        sim.Start();
        bs2sim::Fault hang;
        hang.path = "login";
        hang.delay = std::chrono::minutes(1);
        hang.drop = true;
        sim.AddFault(hang);
        StoreConnection(sim, "admin");
        // The window is there at once; the stored login is tested in the background.
        TFMain w(env_->modules.Refs(), LoopbackHooks());
        TFAppConfig &f = *w.FAppConfig;
        // Holds right after the constructor, which therefore starts the login without waiting for
        // its answer.
        QVERIFY(f.LoginTestRunning());
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // Waits until the request has reached the server, so that the checks below really meet a
        // login that hangs and not one still on its way.
        QVERIFY(WaitFor([&] { return sim.Requests().size() == 1; }));
        // The event loop keeps running meanwhile.
        bool ticked = false;
        // A timer of 0 ms fires only when the event loop runs, so it would not fire while the
        // login blocked this thread.
        QTimer::singleShot(0, &w, [&] { ticked = true; });
        QVERIFY(WaitFor([&] { return ticked; }));
        // Asked again after the tick: had the login ended meanwhile, the tick would say nothing
        // about a hung server.
        QVERIFY(f.LoginTestRunning());
        QVERIFY(!f.AIndicator_bs2_api->isHidden() && f.AIndicator_bs2_api->Animate());
        // What would start another test or change its inputs is refused, and no click is queued.
        for (QWidget *input : std::initializer_list<QWidget *>{
                 f.btn_try_api_login, f.E_bs2_api_ip, f.E_bs2_api_port, f.E_bs2_userid, f.E_bs2_password,
                 f.RB_http, f.E_bs2_api_ca_file, f.Btn_bs2_api_ca_file})
            QVERIFY2(!input->isEnabled(), qPrintable(input->objectName()));
        // Both go to disabled inputs. That the server has still seen one request after the test
        // has ended shows that neither was acted on, then or later.
        QTest::mouseClick(f.btn_try_api_login, Qt::LeftButton);
        QTest::keyClick(f.E_bs2_password, Qt::Key_Return);
        QVERIFY(f.E_bs2_password->text().isEmpty());
        // The server goes away: the test ends, and nothing that was clicked meanwhile follows.
        sim.Stop();
        // Stopping the server breaks the connection, so the login ends long before the fault's
        // minute is over.
        QVERIFY(WaitLogin(f));
        QCOMPARE(sim.Requests().size(), size_t(1));
        QCOMPARE(f.ConnectionFlag(), 0);
        // Any text will do here, because its wording depends on how the broken connection is
        // reported.
        QVERIFY(!f.L_bs2_api_cause->text().isEmpty());
        QVERIFY(f.btn_try_api_login->isEnabled());
        QVERIFY(f.AIndicator_bs2_api->isHidden());
        QVERIFY(FrameGated(f));
        // The operator types the password at once.
        QCOMPARE(QApplication::focusWidget(), f.E_bs2_password);
    }

    // A server that never answers: "Cancel" frees the inputs at once, stores nothing, and the next
    // test runs normally.
    void aHungLoginTestIsCancelledAtOnce() {
        bs2sim::Bs2Sim sim;
        sim.Start();
        // Only the first login hangs, the one made at start-up. The second, after the cancel, must
        // get its answer.
        HangLogins(sim, 1);
        StoreConnection(sim, "admin");
        TFMain w(env_->modules.Refs(), PatientHooks());
        // Locals are destroyed in reverse order, so the guard declared after the window runs
        // before the window's destructor, also when a failed check returns early.
        auto stop = qScopeGuard([&] { sim.Stop(); }); // before the window goes, should a check fail
        TFAppConfig &f = *w.FAppConfig;
        const auto before = StoredValues();
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QVERIFY(WaitFor([&] { return sim.Requests().size() == 1; }));
        QVERIFY(f.LoginTestRunning());
        QVERIFY(!f.Btn_bs2_api_cancel->isHidden() && f.Btn_bs2_api_cancel->isEnabled());

        QTest::mouseClick(f.Btn_bs2_api_cancel, Qt::LeftButton);
        // At once, without serving any event: the test is over for the window.
        QVERIFY(!f.LoginTestRunning());
        QVERIFY(f.Btn_bs2_api_cancel->isHidden());
        QVERIFY(f.AIndicator_bs2_api->isHidden());
        for (QWidget *input : std::initializer_list<QWidget *>{
                 f.btn_try_api_login, f.E_bs2_api_ip, f.E_bs2_api_port, f.E_bs2_userid, f.E_bs2_password,
                 f.RB_http, f.E_bs2_api_ca_file, f.Btn_bs2_api_ca_file})
            QVERIFY2(input->isEnabled(), qPrintable(input->objectName()));
        QCOMPARE(f.L_bs2_api_cause->text(), QStringLiteral("Login test cancelled: nothing was stored"));
        QCOMPARE(f.ConnectionFlag(), 0);
        QVERIFY(FrameGated(f));
        QCOMPARE(QApplication::focusWidget(), f.E_bs2_password);
        QCOMPARE(StoredValues().size(), before.size());
        // The cancelled test's end, should it still come, changes nothing.
        QCoreApplication::processEvents();
        // Serving the events delivers whatever the cancelled login may have queued; a late result
        // would replace this text.
        QCOMPARE(f.L_bs2_api_cause->text(), QStringLiteral("Login test cancelled: nothing was stored"));

        // The next test first waits for the cancelled one's thread, which gives its request up.
        QTest::keyClicks(f.E_bs2_password, QStringLiteral("admin"));
        // The click itself may block until the old thread has ended. Twenty seconds are far below
        // the ten minutes of the hang, so staying within them shows that the cancel released the
        // thread. Stopping the simulator is the way out if it did not.
        QVERIFY(EndsWithin([&] { QTest::mouseClick(f.btn_try_api_login, Qt::LeftButton); },
                           std::chrono::seconds(20), [&] { sim.Stop(); }));
        QVERIFY(WaitLogin(f));
        QCOMPARE(f.ConnectionFlag(), 1);
        QVERIFY(FrameOpen(f));
        QVERIFY(f.L_bs2_api_cause->text().isEmpty());
    }

    // Closing the window while a login test waits for a server that never answers ends it at
    // once, rather than when the time-out passes.
    void closingEndsAHungLoginTest() {
        bs2sim::Bs2Sim sim;
        sim.Start();
        // With no count each login hangs, so no answer from the server can end the test in place
        // of the closing.
        HangLogins(sim);
        StoreConnection(sim, "admin");
        TFMain w(env_->modules.Refs(), PatientHooks());
        w.show();
        QVERIFY(WaitFor([&] { return sim.Requests().size() == 1; }));
        QVERIFY(w.FAppConfig->LoginTestRunning());
        // The limit works as in the cancel test: 20 seconds against a hang and time-outs of ten
        // minutes.
        QVERIFY(EndsWithin([&] { w.close(); }, std::chrono::seconds(20), [&] { sim.Stop(); }));
        // The window is a local object and still exists after close(), so its frame can be asked.
        QVERIFY(!w.FAppConfig->LoginTestRunning());
    }

    void localAddressIsAnIPv4() {
        const std::string ip = LocalIPv4Address();
        std::smatch m;
        QVERIFY2(std::regex_match(ip, m, std::regex(R"((\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3}))")),
                 ip.c_str());
        // Starts at 1, because m[0] is the whole address.
        for (size_t i = 1; i <= 4; ++i)
            QVERIFY2(std::stoi(m[i].str()) <= 255, ip.c_str());
        // Loopback only as the fallback.
        QVERIFY(ip == "127.0.0.1" || ip.rfind("127.", 0) != 0);
    }
};

// Supplies main() with the application object that widgets need. The .moc file is included after
// the class because a class with Q_OBJECT declared in a .cpp file needs its generated code in the
// same unit.
QTEST_MAIN(FrameTest)
#include "test_frame.moc"
