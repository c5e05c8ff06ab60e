// The main window's parameters page and test page, with bs2-sim and vorlan-sim on loopback and
// a real journal file in a temporary current folder.
#include "SettingsTestSupport.h"

#include "Generics/Json.h"
#include "Generics/Parameters.h"
#include "settings/AppConfig.h"
#include "settings/CommandLine.h"
#include "settings/EditNumeric.h"
#include "settings/Screenshots.h"
#include "tools/bs2-sim/Bs2Sim.h"
#include "tools/vorlan-sim/VorlanSim.h"

#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QToolButton>
#include <QtTest>

#include <filesystem>

using namespace settingstest;
namespace fs = std::filesystem;

namespace {

void StoreConnection(const bs2sim::Bs2Sim &sim) {
    Store("bs2-api-protocol", "http");
    Store("bs2-api-ip", "127.0.0.1");
    Store("bs2-api-port", std::to_string(sim.Port()));
    Store("bs2-api-url", sim.BaseUrl());
    Store("bs2-userid", "admin");
    Store("bs2-password", Scrambled("admin"));
}

void StoreVorlan(const vorlansim::VorlanSim &sim) {
    const vorlansim::Credentials c; // the simulator's defaults
    Store("E_api_url", sim.apiUrl());
    Store("E_api_version", c.apiVersion);
    Store("E_Ocp_Apim_Subscription_Key", Scrambled(c.subscriptionKey));
    Store("E_TenantId", c.tenantId);
    Store("E_userId", c.userId);
    Store("E_userPassword", Scrambled(c.userPassword));
    Store("E_uniqueID", c.uniqueID);
}

QStringList Lines(const QPlainTextEdit *m) {
    return m->toPlainText().split(QLatin1Char('\n'));
}

} // namespace

class MainTest : public QObject {
    Q_OBJECT

    std::unique_ptr<testsupport::ScopedRegistryRoot> root_;
    std::unique_ptr<TModules> modules_;
    std::unique_ptr<bs2sim::Bs2Sim> bs2_;
    std::unique_ptr<vorlansim::VorlanSim> vorlan_;

    std::unique_ptr<TFMain> Start() { return std::make_unique<TFMain>(modules_->Refs(), LoopbackHooks()); }

    // The operator's way to the parameters page: type the password, test, open.
    static void OpenParameters(TFMain &w) {
        TFAppConfig &f = *w.FAppConfig;
        f.E_bs2_password->clear();
        QTest::keyClicks(f.E_bs2_password, QStringLiteral("admin"));
        QTest::mouseClick(f.btn_try_api_login, Qt::LeftButton);
        QVERIFY(!f.P_AccesAplicacio->isHidden());
        QTest::mouseClick(f.Btn_AccesAplicacio, Qt::LeftButton);
        QCOMPARE(w.TC->currentWidget(), w.TI_aplicacio);
    }
    template <class T = QLineEdit> static T *Param(TFMain &w, const char *name) {
        return w.TI_aplicacio->findChild<T *>(QString::fromLatin1(name));
    }

private slots:
    void init() {
        root_ = std::make_unique<testsupport::ScopedRegistryRoot>();
        modules_ = std::make_unique<TModules>();
        InitSettingsIdentity();
        bs2_ = std::make_unique<bs2sim::Bs2Sim>();
        bs2_->Start();
        vorlan_ = std::make_unique<vorlansim::VorlanSim>();
        vorlan_->SetEmployees(vorlansim::GenerateEmployees(6, 2, 7));
        vorlan_->Start();
        StoreConnection(*bs2_);
        StoreVorlan(*vorlan_);
    }
    void cleanup() {
        modules_.reset();
        vorlan_.reset();
        bs2_.reset();
        root_.reset();
    }

    void pageTexts() {
        auto w = Start();
        QCOMPARE(w->L_aplicacio_header->text(), QStringLiteral("VORLAN SERVICE"));
        QCOMPARE(w->L_test_header->text(), QStringLiteral("Test API"));
        QCOMPARE(w->Btn_refresh_employe_state->text(), QStringLiteral("Refresh  Employe State"));
        QCOMPARE(w->E_test_nif->placeholderText(), QStringLiteral("NIF / NIE"));
        QCOMPARE(w->E_test_center->placeholderText(), QStringLiteral("center"));
        QCOMPARE(Param(*w, "E_num_center")->placeholderText(), QStringLiteral("empty = All Centers"));
        QCOMPARE(Param(*w, "E_inc_cut_date")->placeholderText(), QStringLiteral("empty = no increment"));
        QCOMPARE(w->L_aplicacio_header->palette().color(QPalette::WindowText), QColor::fromRgba(0xFFFF0000));
    }

    void parametersLoadInConstrainedForm_data() {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("shown");
        QTest::newRow("centre too long") << "E_num_center"
                                         << "123"
                                         << "12";
        QTest::newRow("centre with a letter") << "E_num_center"
                                              << "1a"
                                              << "1";
        QTest::newRow("days with a sign") << "E_inc_cut_date"
                                          << "-7"
                                          << "7";
        QTest::newRow("free text kept") << "E_TenantId"
                                        << "tenant 1a"
                                        << "tenant 1a";
        QTest::newRow("version kept") << "E_api_version"
                                      << "2.0"
                                      << "2.0";
    }
    void parametersLoadInConstrainedForm() {
        QFETCH(QString, field);
        QFETCH(QString, stored);
        QFETCH(QString, shown);
        const std::string name = field.toStdString();
        Store(name, stored.toStdString());
        auto w = Start();
        OpenParameters(*w);
        QCOMPARE(Param(*w, name.c_str())->text(), shown);
        QCOMPARE(QString::fromStdString(StoredString(name)), shown);
    }

    void maskedFieldsShowPlainAndStoreScrambled() {
        auto w = Start();
        OpenParameters(*w);
        QLineEdit *key = Param(*w, "E_Ocp_Apim_Subscription_Key");
        QCOMPARE(key->text(), QStringLiteral("sim-subscription-key"));
        QCOMPARE(key->echoMode(), QLineEdit::Password);
        QTest::keyClick(key, Qt::Key_End);
        QTest::keyClicks(key, QStringLiteral("X"));
        std::string stored = StoredString("E_Ocp_Apim_Subscription_Key");
        QVERIFY(stored != "sim-subscription-keyX");
        QCOMPARE(Unscrambled(stored), std::string("sim-subscription-keyX"));
        // Shown in plain text, it still stores the scrambled form.
        QTest::mouseClick(Param<QToolButton>(*w, "E_Ocp_Apim_Subscription_Key_show"), Qt::LeftButton);
        QCOMPARE(key->echoMode(), QLineEdit::Normal);
        QTest::keyClicks(key, QStringLiteral("Y"));
        stored = StoredString("E_Ocp_Apim_Subscription_Key");
        QVERIFY(stored.find("keyXY") == std::string::npos);
        QCOMPARE(Unscrambled(stored), std::string("sim-subscription-keyXY"));
        QCOMPARE(Param(*w, "E_userPassword")->text(), QStringLiteral("sim-password"));
    }

    void everyChangeIsStoredAtOnce() {
        auto w = Start();
        OpenParameters(*w);
        QLineEdit *tenant = Param(*w, "E_TenantId");
        tenant->clear();
        QCOMPARE(StoredString("E_TenantId"), std::string());
        QTest::keyClick(tenant, Qt::Key_T);
        QCOMPARE(StoredString("E_TenantId"), std::string("t"));
        QTest::keyClicks(tenant, QStringLiteral("2"));
        QCOMPARE(StoredString("E_TenantId"), std::string("t2"));

        // Letters do nothing in a digits-only field, a third digit is refused.
        QLineEdit *days = Param(*w, "E_inc_cut_date");
        QTest::keyClicks(days, QStringLiteral("x"));
        QVERIFY(!IsStored("E_inc_cut_date"));
        QTest::keyClicks(days, QStringLiteral("4a56"));
        QCOMPARE(days->text(), QStringLiteral("45"));
        QCOMPARE(StoredString("E_inc_cut_date"), std::string("45"));
        QTest::keyClicks(w->E_test_center, QStringLiteral("a9b"));
        QCOMPARE(w->E_test_center->text(), QStringLiteral("9"));
    }

    // The users the sync never touches sit with the other BioStar 2 parameters, stored as typed.
    void protectedUsersAreABioStar2Parameter() {
        Store("protected-users", "12 15");
        auto w = Start();
        OpenParameters(*w);
        QLineEdit *ids = Param(*w, "protected-users");
        QVERIFY(ids);
        QVERIFY(w->R_bs2->isAncestorOf(ids));
        QVERIFY(!w->R_vorlan_api->isAncestorOf(ids));
        QCOMPARE(ids->text(), QStringLiteral("12 15"));
        QTest::keyClick(ids, Qt::Key_End);
        QTest::keyClicks(ids, QStringLiteral(",20"));
        QCOMPARE(StoredString("protected-users"), std::string("12 15,20"));
    }

    void pagesAndTheirIcons() {
        auto w = Start();
        OpenParameters(*w);
        QTest::mouseClick(w->imgTest, Qt::LeftButton);
        QCOMPARE(w->TC->currentWidget(), w->TI_test);
        // Back to the parameters without reloading them.
        Store("E_TenantId", "changed behind");
        QTest::mouseClick(w->imgAplicacio, Qt::LeftButton);
        QCOMPARE(w->TC->currentWidget(), w->TI_aplicacio);
        QCOMPARE(Param(*w, "E_TenantId")->text(), QStringLiteral("sim-tenant"));
        // The configuration page closes the gate again.
        QTest::mouseClick(w->imgConfig, Qt::LeftButton);
        QCOMPARE(w->TC->currentWidget(), w->TI_config);
        QVERIFY(w->FAppConfig->P_AccesAplicacio->isHidden());
        QVERIFY(w->FAppConfig->P_service->isHidden());
        // Every visit through the frame reloads the fields.
        OpenParameters(*w);
        QCOMPARE(Param(*w, "E_TenantId")->text(), QStringLiteral("changed behind"));
    }

    void getEmployeesShowsTheIndentedList() {
        auto w = Start();
        w->imgTestClick();
        QTest::mouseClick(w->Btn_test_post_employees, Qt::LeftButton);
        const QString text = w->M_test->toPlainText();
        json::DocumentPtr doc = json::Parse(text.toStdString());
        QVERIFY2(doc != nullptr, qPrintable(text.left(200)));
        const json::Value *list = json::FindPath(*doc, "EmployeesStatusResponse.Employees");
        QVERIFY(list != nullptr && list->IsArray());
        QCOMPARE(list->Size(), 6u);
        QCOMPARE(Lines(w->M_test).value(1), QStringLiteral("    \"EmployeesStatusResponse\": {"));
        // An empty centre field sends an empty centre.
        const auto requests = vorlan_->Requests();
        QCOMPARE(requests.size(), size_t(1));
        json::DocumentPtr body = json::Parse(requests[0].body);
        QVERIFY(body != nullptr);
        QCOMPARE(json::ValueText(*json::FindFirst(*body, "center")), std::string());

        // Appended, never replaced, until "Clear".
        QTest::mouseClick(w->Btn_test_post_employees, Qt::LeftButton);
        QCOMPARE(w->M_test->toPlainText(), text + QStringLiteral("\n") + text);
        QTest::mouseClick(w->Btn_test_clear, Qt::LeftButton);
        QVERIFY(w->M_test->toPlainText().isEmpty());
    }

    void errorLinesHaveNoBlankAfterTheColon() {
        auto w = Start();
        vorlansim::Fault notJson;
        notJson.status = 200;
        notJson.body = "<html>gateway</html>";
        notJson.contentType = "text/html";
        vorlan_->SetFault(vorlansim::Endpoint::Employees, notJson);
        QTest::mouseClick(w->Btn_test_post_employees, Qt::LeftButton);
        QCOMPARE(w->M_test->toPlainText(),
                 QStringLiteral("VORLAN -> getEmployees ERROR:The reply holds no JSON value"));

        vorlansim::Fault refused;
        refused.status = 500;
        refused.body = R"({"error":"state service down"})";
        vorlan_->SetFault(vorlansim::Endpoint::States, refused);
        w->E_test_nif->setText(QStringLiteral("12345678Z"));
        QTest::mouseClick(w->Btn_refresh_employe_state, Qt::LeftButton);
        QVERIFY(
            Lines(w->M_test).value(1).startsWith(QStringLiteral("VORLAN -> refreshEmpleyeState ERROR:{")));

        // Nothing listens: the transport's own message follows the colon at once; the state
        // request reports only the reply's JSON, of which there is none.
        Store("E_api_url", "http://127.0.0.1:1/api/vorlancae");
        w->Btn_test_clearClick();
        QTest::mouseClick(w->Btn_test_post_employees, Qt::LeftButton);
        QTest::mouseClick(w->Btn_refresh_employe_state, Qt::LeftButton);
        const QStringList lines = Lines(w->M_test);
        QCOMPARE(lines.size(), 2);
        const QRegularExpression getLine(QStringLiteral("^VORLAN -> getEmployees ERROR:\\S"));
        QVERIFY2(getLine.match(lines[0]).hasMatch(), qPrintable(lines[0]));
        QCOMPARE(lines[1], QStringLiteral("VORLAN -> refreshEmpleyeState ERROR:"));
    }

    void refreshEmployeeStateShowsTheState() {
        const auto employees = vorlansim::GenerateEmployees(6, 2, 7);
        auto w = Start();
        w->E_test_center->setText(QStringLiteral("3"));
        w->E_test_nif->setText(QString::fromStdString(employees[0].nif));
        QTest::mouseClick(w->Btn_refresh_employe_state, Qt::LeftButton);
        const QString text = w->M_test->toPlainText();
        json::DocumentPtr doc = json::Parse(text.toStdString());
        QVERIFY2(doc != nullptr && doc->IsObject(), qPrintable(text));
        const auto requests = vorlan_->Requests();
        QCOMPARE(requests.size(), size_t(1));
        QCOMPARE(requests[0].params.find("DNI")->second, employees[0].nif);
        QCOMPARE(requests[0].params.find("centerId")->second, std::string("3"));
    }

    void updateEmployeesAnsweredNoSendsNothing_data() {
        QTest::addColumn<bool>("escape");
        QTest::newRow("No") << false;
        QTest::newRow("dialog closed") << true;
    }
    void updateEmployeesAnsweredNoSendsNothing() {
        QFETCH(bool, escape);
        auto w = Start();
        w->show();
        w->imgTestClick();
        QString text;
        bool noIsDefault = false;
        TModalAnswerer answer([&](QWidget *modal) {
            auto *box = qobject_cast<QMessageBox *>(modal);
            QVERIFY(box != nullptr);
            text = box->text();
            noIsDefault = box->defaultButton() == box->button(QMessageBox::No);
            if (escape)
                box->reject();
            else
                box->button(QMessageBox::No)->click();
        });
        QTest::mouseClick(w->Btn_test_update_employees, Qt::LeftButton);
        QVERIFY(WaitFor([&] { return answer.Answered(); }));
        QCOMPARE(text,
                 QStringLiteral("Update all Employees could take a long time (normally the service do it)\r\n"
                                "\u00BFSure you want to do it?"));
        QVERIFY(noIsDefault);
        QVERIFY(WaitFor([&] { return QApplication::activeModalWidget() == nullptr; }));
        QCOMPARE(vorlan_->RequestCount(), size_t(0));
        QVERIFY(bs2_->Requests().size() <= 2); // only the frame's start-up login
        QVERIFY(w->M_test->toPlainText().isEmpty());
    }

    void updateEmployeesAnsweredYesRunsASynchronisation() {
        testsupport::TempDir cwd;
        testsupport::WriteFileText(cwd.path() / "bbdd.db3", ""); // an empty journal, as installed
        const QString previous = QDir::currentPath();
        QVERIFY(QDir::setCurrent(QString::fromStdString(cwd.path().string())));
        auto restore = qScopeGuard([&] { QDir::setCurrent(previous); });

        auto w = Start();
        w->show();
        w->imgTestClick();
        bs2_->ClearRequests();
        TModalAnswerer answer(
            [](QWidget *modal) { qobject_cast<QMessageBox *>(modal)->button(QMessageBox::Yes)->click(); });
        QTest::mouseClick(w->Btn_test_update_employees, Qt::LeftButton);
        QVERIFY(WaitFor([&] { return answer.Answered(); }));
        QVERIFY(WaitFor([&] { return w->M_test->toPlainText().contains(QStringLiteral("New or Updated")); }));
        const QString out = w->M_test->toPlainText();
        QVERIFY2(out.contains(QStringLiteral("Biostar2 Login - OK")), qPrintable(out));
        QVERIFY2(!out.contains(QStringLiteral("ERROR:")), qPrintable(out));
        QCOMPARE(vorlan_->RequestCount(), size_t(1));
        QVERIFY(bs2_->Requests().size() > 2);
        // The employees reached BioStar 2, and the journal in the current folder knows them.
        for (const vorlansim::Employee &e : vorlansim::GenerateEmployees(6, 2, 7)) {
            const bool inactive =
                !e.datesCortsCenters.empty() && e.datesCortsCenters.back().reason == "Trabajador inactivo";
            if (!inactive)
                QVERIFY2(bs2_->FindUser(e.nif).has_value(), e.nif.c_str());
        }
        QVERIFY(fs::file_size(cwd.path() / "bbdd.db3") > 0);
    }

    void updateEmployeesReportsAFailedRequest() {
        Store("E_api_url", "http://127.0.0.1:1/api/vorlancae");
        auto w = Start();
        w->show();
        TModalAnswerer answer(
            [](QWidget *modal) { qobject_cast<QMessageBox *>(modal)->button(QMessageBox::Yes)->click(); });
        QTest::mouseClick(w->Btn_test_update_employees, Qt::LeftButton);
        QVERIFY(WaitFor([&] { return !w->M_test->toPlainText().isEmpty(); }));
        const QRegularExpression line(QStringLiteral("^VORLAN -> updateEmployees ERROR:\\S"));
        QVERIFY2(line.match(w->M_test->toPlainText()).hasMatch(), qPrintable(w->M_test->toPlainText()));
    }

    void screenshotsOfThePages() {
        testsupport::TempDir out;
        auto w = Start();
        const QString dir = QString::fromStdString((out.path() / "shots").string());
        QVERIFY(SaveScreenshots(*w, dir));
        for (const char *name : {"config.png", "parameters.png", "test.png"}) {
            QImage image(QDir(dir).filePath(QString::fromLatin1(name)));
            QVERIFY2(!image.isNull(), name);
            QCOMPARE(image.size() / image.devicePixelRatio(), QSize(550, 605));
        }
        // The pictured configuration page is the opened one.
        QVERIFY(!w->FAppConfig->P_service->isHidden());
    }

    void commandLine_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("exitNow");
        QTest::addColumn<bool>("failure");
        QTest::addColumn<QString>("dir");
        QTest::newRow("none") << QStringList{} << false << false << "";
        QTest::newRow("screenshot") << QStringList{"--screenshot", "/tmp/s"} << false << false << "/tmp/s";
        QTest::newRow("screenshot with equals")
            << QStringList{"--screenshot=/tmp/t"} << false << false << "/tmp/t";
        QTest::newRow("help") << QStringList{"--help"} << true << false << "";
        QTest::newRow("unknown switch") << QStringList{"--bogus"} << true << true << "";
        QTest::newRow("screenshot without a folder") << QStringList{"--screenshot"} << true << true << "";
    }
    void commandLine() {
        QFETCH(QStringList, args);
        QFETCH(bool, exitNow);
        QFETCH(bool, failure);
        QFETCH(QString, dir);
        std::vector<std::string> argv{"BS2_VORLAN_Settings"};
        for (const QString &a : args)
            argv.push_back(a.toStdString());
        const TSettingsOptions o = ParseSettingsCommandLine(argv);
        QCOMPARE(o.exitNow, exitNow);
        QCOMPARE(o.exitCode != 0, failure);
        QCOMPARE(QString::fromStdString(o.screenshotDir.value_or("")), dir);
        if (exitNow)
            QVERIFY(!o.output.empty());
    }
};

QTEST_MAIN(MainTest)
#include "test_main.moc"
