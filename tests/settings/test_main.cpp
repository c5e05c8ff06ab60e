// The main window's parameters page and test page, with bs2-sim and vorlan-sim on loopback and
// a real journal file in a temporary current folder.
#include "SettingsTestSupport.h"

#include "Generics/Crypt.h"
#include "Generics/Json.h"
#include "Generics/Parameters.h"
#include "Generics/SettingsCatalogue.h"
#include "settings/ActivityIndicator.h"
#include "settings/AppConfig.h"
#include "settings/CommandLine.h"
#include "settings/EditNumeric.h"
#include "settings/RunParameters.h"
#include "settings/Screenshots.h"
#include "settings/SettingsWidgets.h"
#include "support/HoldingProxy.h"
#include "support/LoopbackServer.h"
#include "tools/bs2-sim/Bs2Sim.h"
#include "tools/vorlan-sim/VorlanSim.h"

#include <QAbstractButton>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTimeEdit>
#include <QToolButton>
#include <QtTest>

#include <SQLiteCpp/Database.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

using namespace settingstest;
namespace fs = std::filesystem;

namespace {

// A fresh temporary folder as the current folder (the manual run's journal lives there), for the
// life of the object.
class TCurrentFolder {
public:
    // previous_ is read in the initialiser list, before the body changes the folder; read any
    // later it would hold the temporary folder and the destructor could not return to the old one.
    TCurrentFolder() : previous_(QDir::currentPath()) {
        QDir::setCurrent(QString::fromStdString(dir_.path().string()));
    }
    // A destructor's body runs before its members are destroyed, so the process has left the
    // temporary folder by the time dir_ goes away. Some platforms refuse to remove a folder that
    // is still current.
    ~TCurrentFolder() { QDir::setCurrent(previous_); }
    const fs::path &path() const { return dir_.path(); }

private:
    testsupport::TempDir dir_;
    QString previous_;
};

// Splitting an empty page gives a list with one empty string, not an empty list. So constLast() is
// valid on any result, and a count of 1 alone does not prove that something was written.
QStringList Lines(const QPlainTextEdit *m) {
    return m->toPlainText().split(QLatin1Char('\n'));
}

} // namespace

// Qt Test runs init() before and cleanup() after every test function, and again for every data
// row, so each row gets its own settings root, modules and simulators. Settings a test needs from
// the beginning are stored before Start(); the window is a local of the test and is therefore gone
// before cleanup() takes down what it refers to.
class MainTest : public QObject {
    Q_OBJECT

    std::unique_ptr<testsupport::ScopedRegistryRoot> root_;
    // The window is built on references taken from here with Refs(), so this object has to outlive
    // every window a test creates.
    std::unique_ptr<TModules> modules_;
    std::unique_ptr<bs2sim::Bs2Sim> bs2_;
    std::unique_ptr<vorlansim::VorlanSim> vorlan_;

    // The window once its start-up login test has ended.
    std::unique_ptr<TFMain> Start() {
        // Building the window begins a login test against bs2_ by itself. Tests that count BioStar
        // 2 requests either call ClearRequests() after this or allow for the ones it made.
        auto w = std::make_unique<TFMain>(modules_->Refs(), LoopbackHooks());
        // QVERIFY leaves the function with a plain return, which a function with a result cannot
        // do, so a window that stays busy ends the program here. Only the end of the login is
        // awaited, not its success: tests with a wrong password start the same way.
        if (!WaitIdle(*w))
            qFatal("the start-up login test did not end");
        return w;
    }
    // "Update Employees" answered Yes: true once the run has started.
    static bool ConfirmUpdate(TFMain &w) {
        // The answerer has to exist before the click, because a modal box can run its own event
        // loop inside the click handler and nothing after the click would then execute until the
        // box is answered.
        TModalAnswerer answer(
            [](QWidget *modal) { qobject_cast<QMessageBox *>(modal)->button(QMessageBox::Yes)->click(); });
        QTest::mouseClick(w.Btn_test_update_employees, Qt::LeftButton);
        // A short run can be over before this condition is first looked at, so text on the page
        // counts as proof of a start too. That holds only if the page was empty before; with
        // earlier text the wait would end as soon as the box is answered.
        return WaitFor(
            [&] { return answer.Answered() && (w.TestRunning() || !w.M_test->toPlainText().isEmpty()); });
    }

    // A click on a test button, and the end of its request.
    static void Click(TFMain &w, QPushButton *button) {
        // A failed check in this helper returns from the helper alone: the test is marked as
        // failed, but the calling function goes on with its next statement. The same holds for
        // OpenParameters.
        QTest::mouseClick(button, Qt::LeftButton);
        QVERIFY(WaitIdle(w));
    }

    // The operator's way to the parameters page: type the password, test, open.
    static void OpenParameters(TFMain &w) {
        TFAppConfig &f = *w.FAppConfig;
        // Cleared first, so that the typed text is the whole password whatever the field held
        // before.
        f.E_bs2_password->clear();
        QTest::keyClicks(f.E_bs2_password, QStringLiteral("admin"));
        QTest::mouseClick(f.btn_try_api_login, Qt::LeftButton);
        QVERIFY(WaitLogin(f));
        // isHidden() looks at the widget's own flag, so it works although many tests never show
        // the window; isVisible() would be false for every child of an unshown window.
        QVERIFY(!f.P_AccesAplicacio->isHidden());
        QTest::mouseClick(f.Btn_AccesAplicacio, Qt::LeftButton);
        QCOMPARE(w.TC->currentWidget(), w.TI_aplicacio);
    }
    // The names of the widgets Tab visits from `start` until it comes back, in order.
    static QStringList TabChain(QWidget *start) {
        // The walk sends a real Tab to whichever widget has the focus and records it before moving
        // on. A widget that keeps the focus for one more Tab, such as a time field going from
        // hours to minutes, therefore appears twice in a row. The limit of 80 ends a chain that
        // does not lead back to the start; the comparison with the expected list then fails
        // instead of the test hanging.
        QStringList names;
        start->setFocus(Qt::TabFocusReason);
        for (int i = 0; i < 80; ++i) {
            QWidget *now = QApplication::focusWidget();
            // On the first pass the start widget has the focus itself, so meeting it counts as the
            // end only from the second pass on. For that reason the start should be a widget with
            // a single Tab stop: a time field would end the walk after one name.
            if (now == nullptr || (i > 0 && now == start))
                break;
            names << (now->objectName().isEmpty() ? QString::fromLatin1(now->metaObject()->className())
                                                  : now->objectName());
            QTest::keyClick(now, Qt::Key_Tab);
        }
        return names;
    }
    // Looks through the whole parameters page, at any depth, for a child with both this object
    // name and this type. The result is null when either differs, so an eye button has to be asked
    // for as Param<QToolButton>.
    template <class T = QLineEdit> static T *Param(TFMain &w, const char *name) {
        return w.TI_aplicacio->findChild<T *>(QString::fromLatin1(name));
    }

private slots:
    void init() {
        // The settings root comes before everything that reads or stores a setting and is released
        // last in cleanup(), so all settings of a test stay inside it. The simulators are started
        // before their connections are stored, so that the stored addresses can name the ports
        // they listen on.
        root_ = std::make_unique<testsupport::ScopedRegistryRoot>();
        modules_ = std::make_unique<TModules>();
        InitSettingsIdentity();
        bs2_ = std::make_unique<bs2sim::Bs2Sim>();
        bs2_->Start();
        vorlan_ = std::make_unique<vorlansim::VorlanSim>();
        // Several tests call GenerateEmployees again with these same three arguments and compare
        // NIFs with what the simulator served. They rely on equal arguments giving an equal list,
        // so a change here has to be made in those calls too, and in the expected texts that speak
        // of 6 employees.
        vorlan_->SetEmployees(vorlansim::GenerateEmployees(6, 2, 7));
        vorlan_->Start();
        StoreConnection(*bs2_);
        StoreVorlan(*vorlan_);
    }
    void cleanup() {
        // Runs after a failed test as well. The modules go before the simulators they may still be
        // connected to, and the settings root goes after all of them.
        modules_.reset();
        vorlan_.reset();
        bs2_.reset();
        root_.reset();
    }

    // The parameters page is read without logging in: its widgets exist from the construction of
    // the window, and the login only governs the way to them.
    void pageTexts() {
        auto w = Start();
        QCOMPARE(w->L_aplicacio_header->text(), QStringLiteral("VORLAN SERVICE"));
        QCOMPARE(w->L_test_header->text(), QStringLiteral("Test API"));
        QCOMPARE(WithoutMnemonic(w->Btn_refresh_employe_state->text()),
                 QStringLiteral("Refresh  Employe State"));
        QCOMPARE(w->E_test_nif->placeholderText(), QStringLiteral("NIF / NIE"));
        QCOMPARE(w->E_test_center->placeholderText(), QStringLiteral("center"));
        QCOMPARE(Param(*w, "E_num_center")->placeholderText(), QStringLiteral("empty = All Centers"));
        QCOMPARE(Param(*w, "E_inc_cut_date")->placeholderText(), QStringLiteral("empty = no increment"));
        // The number is alpha, red, green, blue, one byte each: FF, FF, 00, 00, which is opaque
        // red.
        QCOMPARE(w->L_aplicacio_header->palette().color(QPalette::WindowText), QColor::fromRgba(0xFFFF0000));
    }

    // Every field of the connection panel, the schedule and the parameters page explains itself in
    // its tooltip, which names the settings value it holds.
    void everyFieldExplainsItself() {
        // Each entry joins the field's tooltip, " | " and its settings name in one string. One
        // loop can then check all kinds of fields, and a failure prints the tooltip together with
        // the name it should have carried.
        auto w = Start();
        TFAppConfig &f = *w->FAppConfig;
        const std::pair<QWidget *, const char *> connection[] = {
            {f.RB_https, "bs2-api-protocol"},   {f.E_bs2_api_ip, "bs2-api-ip"},
            {f.E_bs2_api_port, "bs2-api-port"}, {f.E_bs2_userid, "bs2-userid"},
            {f.E_bs2_password, "bs2-password"}, {f.E_bs2_api_ca_file, "bs2-api-ca-file"},
        };
        QStringList fields;
        for (const auto &[field, name] : connection)
            fields << field->toolTip() + QStringLiteral(" | ") + QString::fromLatin1(name);
        for (const char *name :
             {"refresh-users-timer-periodically-start-time", "refresh-users-timer-periodically-repetitions"})
            fields << f.findChild<QWidget *>(QString::fromLatin1(name))->toolTip() + QStringLiteral(" | ") +
                          QString::fromLatin1(name);
        for (const TFMain::TParamField &field : TFMain::ParamFields())
            fields << Param(*w, field.name)->toolTip() + QStringLiteral(" | ") +
                          QString::fromLatin1(field.name);
        for (const TRunParameters::TField &field : TRunParameters::Fields())
            fields << w->FRunParameters->Control(field.setting)->toolTip() + QStringLiteral(" | ") +
                          QString::fromLatin1(field.setting);
        for (const QString &tip : fields) {
            // Section -1 is the text after the last " | ", which is the name appended above, even
            // if the tooltip contains such a bar itself.
            const QString name = tip.section(QStringLiteral(" | "), -1);
            // The closing " |" makes the name match as a whole. For "bs2-api-port" the entry has
            // to contain "Settings value: bs2-api-port |"; a tooltip that ended in a longer name
            // beginning the same way would fail, though a plain search for the name would accept
            // it.
            QVERIFY2(tip.contains(QStringLiteral("Settings value: ") + name + QStringLiteral(" |")),
                     qPrintable(tip));
            // At least eleven characters have to come before the settings name, so a tooltip made
            // of nothing but the name does not pass as an explanation.
            QVERIFY2(tip.indexOf(QStringLiteral("Settings value")) > 10,
                     qPrintable(tip)); // something before it
        }
        // One run field stands for the rest of the sentence: the type, the range, the unit and the
        // value that applies when the field is left empty.
        QVERIFY(w->FRunParameters->Edit("delete-brake-percent")
                    ->toolTip()
                    .contains(QStringLiteral("Takes an integer from 0 to 100, in percent; empty: 10.")));
    }

    void parametersLoadInConstrainedForm_data() {
        // Each row gives a value as another program or an older setting might have left it, and
        // the form the field can hold. The two-digit fields drop what is not a digit and cut the
        // rest, so "123" becomes "12" and "-7" becomes "7"; the last two rows make sure that free
        // text is not filtered the same way.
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
        // Stored before the window exists, because the field's own input rules would keep such a
        // value from being typed.
        Store(name, stored.toStdString());
        auto w = Start();
        OpenParameters(*w);
        QCOMPARE(Param(*w, name.c_str())->text(), shown);
        // Opening the page also corrects the settings: after loading "123" both the field and the
        // store hold "12", so what the operator sees is what is in force.
        QCOMPARE(QString::fromStdString(StoredString(name)), shown);
    }

    void maskedFieldsShowPlainAndStoreScrambled() {
        auto w = Start();
        OpenParameters(*w);
        QLineEdit *key = Param(*w, "E_Ocp_Apim_Subscription_Key");
        QCOMPARE(key->text(), QStringLiteral("sim-subscription-key"));
        QCOMPARE(key->echoMode(), QLineEdit::Password);
        // The cursor's place after loading is not assumed; End puts it behind the text so that X
        // is appended.
        QTest::keyClick(key, Qt::Key_End);
        QTest::keyClicks(key, QStringLiteral("X"));
        std::string stored = StoredString("E_Ocp_Apim_Subscription_Key");
        // Two checks belong together: the stored text differs from the plain one, and it still
        // unscrambles to it. Either alone would pass for a value stored in the clear or for one
        // that is lost.
        QVERIFY(stored != "sim-subscription-keyX");
        QCOMPARE(Unscrambled(stored), std::string("sim-subscription-keyX"));
        // Shown in plain text, it still stores the scrambled form.
        QTest::mouseClick(Param<QToolButton>(*w, "E_Ocp_Apim_Subscription_Key_show"), Qt::LeftButton);
        QCOMPARE(key->echoMode(), QLineEdit::Normal);
        QTest::keyClicks(key, QStringLiteral("Y"));
        stored = StoredString("E_Ocp_Apim_Subscription_Key");
        // Searches for the tail of the new value only, so that even a partly readable stored text
        // is caught.
        QVERIFY(stored.find("keyXY") == std::string::npos);
        QCOMPARE(Unscrambled(stored), std::string("sim-subscription-keyXY"));
        QCOMPARE(Param(*w, "E_userPassword")->text(), QStringLiteral("sim-password"));
    }

    // A stored secret that does not unscramble is shown empty with the reason, and left as it is
    // until the operator types a new one.
    void aDamagedSecretIsShownEmptyAndNotStoredAgain() {
        // Damage is made by scrambling the marker itself: reading the setting back then yields
        // ErrorMarker, the value that stands for a secret that could not be unscrambled.
        const std::string damaged = Scrambled(TCrypt::ErrorMarker);
        Store("E_userPassword", damaged);
        auto w = Start();
        OpenParameters(*w);
        QLineEdit *pwd = Param(*w, "E_userPassword");
        const QString why = QStringLiteral(
            "The stored E_userPassword cannot be read; enter it again in the settings program");
        QVERIFY(pwd->text().isEmpty());
        QCOMPARE(pwd->placeholderText(), why);
        QCOMPARE(pwd->toolTip(), why);
        // Loading must not write here, unlike in the constrained fields. Storing the empty text
        // shown would wipe out the old value merely because somebody opened the page.
        QCOMPARE(StoredString("E_userPassword"), damaged);
        // One unreadable secret does not affect the loading of the other.
        QCOMPARE(Param(*w, "E_Ocp_Apim_Subscription_Key")->text(), QStringLiteral("sim-subscription-key"));

        // The field was empty, so the first key already makes a new value. The stored secret is
        // exactly the typed text, with nothing of the damaged one in it, and the explanation
        // disappears from both places.
        QTest::keyClicks(pwd, QStringLiteral("n3w"));
        QCOMPARE(Unscrambled(StoredString("E_userPassword")), std::string("n3w"));
        QVERIFY(pwd->placeholderText().isEmpty());
        QVERIFY(pwd->toolTip().isEmpty());
    }

    void everyChangeIsStoredAtOnce() {
        auto w = Start();
        OpenParameters(*w);
        QLineEdit *tenant = Param(*w, "E_TenantId");
        // Clearing is a change too: the setting is stored as an empty text and does not keep its
        // former value.
        tenant->clear();
        QCOMPARE(StoredString("E_TenantId"), std::string());
        // The store is read after a single key, with no Enter and no change of focus in between,
        // which shows that each keystroke is stored. Key_T without Shift types a small t.
        QTest::keyClick(tenant, Qt::Key_T);
        QCOMPARE(StoredString("E_TenantId"), std::string("t"));
        QTest::keyClicks(tenant, QStringLiteral("2"));
        QCOMPARE(StoredString("E_TenantId"), std::string("t2"));

        // Letters do nothing in a digits-only field, a third digit is refused.
        QLineEdit *days = Param(*w, "E_inc_cut_date");
        QTest::keyClicks(days, QStringLiteral("x"));
        // A refused key leaves the setting absent; it does not even create an empty one, which a
        // reader of the settings could take for a choice.
        QVERIFY(!IsStored("E_inc_cut_date"));
        // Traced key by key: 4 is taken, a is ignored, 5 is taken, and 6 is refused because two
        // digits are the limit. Shown and stored are both 45.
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
        // The object name of this field is the name of the setting itself, without the E_ prefix
        // that other fields of the page carry.
        QLineEdit *ids = Param(*w, "protected-users");
        QVERIFY(ids);
        QVERIFY(w->R_bs2->isAncestorOf(ids));
        QVERIFY(!w->R_vorlan_api->isAncestorOf(ids));
        QCOMPARE(ids->text(), QStringLiteral("12 15"));
        QTest::keyClick(ids, Qt::Key_End);
        // The comma joins a list that was separated by a blank, and both separators stay as they
        // are: the text is stored without being put into one form.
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
        // Going back to the configuration page hides both panels again, so OpenParameters below
        // has to go through the whole login once more.
        QVERIFY(w->FAppConfig->P_AccesAplicacio->isHidden());
        QVERIFY(w->FAppConfig->P_service->isHidden());
        // Every visit through the frame reloads the fields.
        OpenParameters(*w);
        QCOMPARE(Param(*w, "E_TenantId")->text(), QStringLiteral("changed behind"));
    }

    void getEmployeesShowsTheIndentedList() {
        auto w = Start();
        // The slot is called directly, so the test page opens without a login.
        w->imgTestClick();
        Click(*w, w->Btn_test_post_employees);
        const QString text = w->M_test->toPlainText();
        json::DocumentPtr doc = json::Parse(text.toStdString());
        QVERIFY2(doc != nullptr, qPrintable(text.left(200)));
        const json::Value *list = json::FindPath(*doc, "EmployeesStatusResponse.Employees");
        QVERIFY(list != nullptr && list->IsArray());
        QCOMPARE(list->Size(), 6u);
        // value(1) is the second line, after the opening brace, and gives an empty text if there
        // is none. The four blanks prove the reply was laid out anew and is not shown as it came.
        QCOMPARE(Lines(w->M_test).value(1), QStringLiteral("    \"EmployeesStatusResponse\": {"));
        // An empty centre field sends an empty centre.
        const auto requests = vorlan_->Requests();
        // Exactly one: the start-up login test sends nothing to VORLAN, and a click sends a single
        // request.
        QCOMPARE(requests.size(), size_t(1));
        json::DocumentPtr body = json::Parse(requests[0].body);
        QVERIFY(body != nullptr);
        QCOMPARE(json::ValueText(*json::FindFirst(*body, "center")), std::string());

        // Appended, never replaced, until "Clear".
        Click(*w, w->Btn_test_post_employees);
        // The second reply follows after one line break, with no blank line between the two.
        QCOMPARE(w->M_test->toPlainText(), text + QStringLiteral("\n") + text);
        Click(*w, w->Btn_test_clear);
        QVERIFY(w->M_test->toPlainText().isEmpty());
    }

    void errorLinesHaveNoBlankAfterTheColon() {
        auto w = Start();
        vorlansim::Fault notJson;
        // The status is a success, so transport and status are both in order and the body is the
        // one thing left to complain about.
        notJson.status = 200;
        notJson.body = "<html>gateway</html>";
        notJson.contentType = "text/html";
        vorlan_->SetFault(vorlansim::Endpoint::Employees, notJson);
        Click(*w, w->Btn_test_post_employees);
        QCOMPARE(w->M_test->toPlainText(),
                 QStringLiteral("VORLAN -> getEmployees ERROR:The reply holds no JSON value"));
    }

    // The test page's VORLAN requests say what went wrong in plain words: what the transport met
    // (not the HTTP library's text), or the status the server answered, with "HTTP".
    void vorlanFailuresInPlainWords_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("says"); // after the prefix; %1 stands for the server's host:port
        // Port 1 on loopback is used as an address where nobody listens, which gives a refused
        // connection without waiting for a time-out.
        QTest::newRow("nothing listens") << "refused"
                                         << "Connection refused: nothing answers on 127.0.0.1:1";
        QTest::newRow("reply cut off") << "drop"
                                       << "The connection to %1 ended before the whole reply came";
        QTest::newRow("wrong key") << "401"
                                   << "VORLAN answered HTTP 401: {";
        QTest::newRow("server error") << "500"
                                      << R"(VORLAN answered HTTP 500: {"error":"state service down"})";
    }
    void vorlanFailuresInPlainWords() {
        // Both requests of the page are made under the same fault, so each has to report it in the
        // same words behind its own prefix.
        QFETCH(QString, fault);
        QFETCH(QString, says);
        auto w = Start();
        const QString where = QStringLiteral("127.0.0.1:%1").arg(vorlan_->port());
        if (fault == QLatin1String("refused")) {
            Store("E_api_url", "http://127.0.0.1:1/api/vorlancae");
        } else if (fault == QLatin1String("401")) {
            // Stored scrambled, because the program unscrambles the setting before use. A plain
            // text would test an unreadable key and not a wrong one.
            Store("E_Ocp_Apim_Subscription_Key", Scrambled("not the key"));
        } else {
            // Both remaining rows share one fault: "drop" sets the drop flag with status 200, so
            // that no error status can be blamed, and "500" keeps the connection and changes the
            // status. It is placed on both endpoints because both are called.
            vorlansim::Fault f;
            f.drop = fault == QLatin1String("drop");
            f.status = fault == QLatin1String("500") ? 500 : 200;
            f.body = R"({"error":"state service down"})";
            vorlan_->SetFault(vorlansim::Endpoint::Employees, f);
            vorlan_->SetFault(vorlansim::Endpoint::States, f);
        }
        w->E_test_nif->setText(QStringLiteral("12345678Z"));
        Click(*w, w->Btn_test_post_employees);
        Click(*w, w->Btn_refresh_employe_state);
        const QStringList lines = Lines(w->M_test);
        // Two requests give two lines, in the order of the clicks; an error text that contained a
        // line break would already fail here.
        QCOMPARE(lines.size(), 2);
        // Only the "drop" row has a %1 to fill. For the others arg() returns the text unchanged,
        // with a warning from Qt in the log.
        const QString text = says.arg(where);
        QVERIFY2(lines[0].startsWith(QStringLiteral("VORLAN -> getEmployees ERROR:") + text),
                 qPrintable(lines[0]));
        QVERIFY2(lines[1].startsWith(QStringLiteral("VORLAN -> refreshEmpleyeState ERROR:") + text),
                 qPrintable(lines[1]));
    }

    void refreshEmployeeStateShowsTheState() {
        // The same list init() gave to the simulator, so the first NIF is one it knows.
        const auto employees = vorlansim::GenerateEmployees(6, 2, 7);
        auto w = Start();
        w->E_test_center->setText(QStringLiteral("3"));
        w->E_test_nif->setText(QString::fromStdString(employees[0].nif));
        Click(*w, w->Btn_refresh_employe_state);
        const QString text = w->M_test->toPlainText();
        json::DocumentPtr doc = json::Parse(text.toStdString());
        QVERIFY2(doc != nullptr && doc->IsObject(), qPrintable(text));
        const auto requests = vorlan_->Requests();
        QCOMPARE(requests.size(), size_t(1));
        // The NIF travels as the parameter DNI and the centre as centerId.
        QCOMPARE(requests[0].params.find("DNI")->second, employees[0].nif);
        QCOMPARE(requests[0].params.find("centerId")->second, std::string("3"));
    }

    void updateEmployeesAnsweredNoSendsNothing_data() {
        QTest::addColumn<bool>("escape");
        // Two ways to decline: the No button, and closing the box with reject(), which is what the
        // Esc key does. Both have to count as No.
        QTest::newRow("No") << false;
        QTest::newRow("dialog closed") << true;
    }
    void updateEmployeesAnsweredNoSendsNothing() {
        QFETCH(bool, escape);
        auto w = Start();
        // The window is shown so that the question appears over it as it does for an operator.
        w->show();
        w->imgTestClick();
        QString text, title;
        bool noIsDefault = false;
        // The texts are copied out while the box still exists and compared after it is gone. A
        // failed check inside the lambda would leave the lambda only, not the test.
        TModalAnswerer answer([&](QWidget *modal) {
            auto *box = qobject_cast<QMessageBox *>(modal);
            QVERIFY(box != nullptr);
            text = box->text();
            title = box->windowTitle();
            noIsDefault = box->defaultButton() == box->button(QMessageBox::No);
            if (escape)
                box->reject();
            else
                box->button(QMessageBox::No)->click();
        });
        QTest::mouseClick(w->Btn_test_update_employees, Qt::LeftButton);
        QVERIFY(WaitFor([&] { return answer.Answered(); }));
        // The exact text, including the carriage return before the line break and the inverted
        // question mark, written as an escape so that the source file's encoding does not matter.
        QCOMPARE(text,
                 QStringLiteral("Update all Employees could take a long time (normally the service do it)\r\n"
                                "\u00BFSure you want to do it?"));
        // With No as the default button, a hasty Enter does not start a long run.
        QVERIFY(noIsDefault);
        QCOMPARE(title, QStringLiteral("VORLAN Access To Biostar 2 (V.1.0.0)"));
        // The answer is given while the box is still closing. Waiting until no modal window is
        // left lets the code behind the question finish, so the counts below are taken after it
        // could have sent something.
        QVERIFY(WaitFor([&] { return QApplication::activeModalWidget() == nullptr; }));
        QCOMPARE(vorlan_->RequestCount(), size_t(0));
        QVERIFY(bs2_->Requests().size() <= 2); // only the frame's start-up login
        QVERIFY(w->M_test->toPlainText().isEmpty());
    }

    void updateEmployeesAnsweredYesRunsASynchronisation() {
        // Declared before the window and so destroyed after it: the window is gone before the
        // folder with its journal is.
        TCurrentFolder cwd;
        // SQLite takes a file of zero bytes for an empty database. The file has to be there, since
        // a missing journal is reported as an error and no run begins.
        testsupport::WriteFileText(cwd.path() / "bbdd.db3", ""); // an empty journal, as installed

        auto w = Start();
        w->show();
        w->imgTestClick();
        // Removes the start-up login from the count, so the requests checked below belong to the
        // run.
        bs2_->ClearRequests();
        QVERIFY(ConfirmUpdate(*w));
        QVERIFY(WaitIdle(*w));
        const QString out = w->M_test->toPlainText();
        QVERIFY2(out.contains(QStringLiteral("New or Updated")), qPrintable(out));
        QVERIFY2(out.contains(QStringLiteral("Biostar2 Login - OK")), qPrintable(out));
        QVERIFY2(!out.contains(QStringLiteral("ERROR:")), qPrintable(out));
        QCOMPARE(vorlan_->RequestCount(), size_t(1));
        // Two requests could be mere login and logout; more than that means users were handled as
        // well.
        QVERIFY(bs2_->Requests().size() > 2);
        // The employees reached BioStar 2, and the journal in the current folder knows them.
        for (const vorlansim::Employee &e : vorlansim::GenerateEmployees(6, 2, 7)) {
            // An employee whose last entry carries this reason is left out of the check, because
            // the run does not have to create a user for someone inactive. Nothing is claimed
            // about those users either way.
            const bool inactive =
                !e.datesCortsCenters.empty() && e.datesCortsCenters.back().reason == "Trabajador inactivo";
            if (!inactive)
                QVERIFY2(bs2_->FindUser(e.nif).has_value(), e.nif.c_str());
        }
        // The file began with zero bytes, so any size above that shows that the run wrote to this
        // journal and not to one in another folder.
        QVERIFY(fs::file_size(cwd.path() / "bbdd.db3") > 0);
        // The run's outcome is its last line.
        QVERIFY2(Lines(w->M_test).constLast().startsWith(
                     QStringLiteral("VORLAN -> updateEmployees completed: 6 employees, created ")),
                 qPrintable(Lines(w->M_test).constLast()));
    }

    void updateEmployeesEndsWithItsOutcome_data() {
        QTest::addColumn<bool>("wrongPassword");
        QTest::addColumn<QString>("last");
        QTest::newRow("a creation refused")
            << false << "VORLAN -> updateEmployees completed with errors: 6 employees, ";
        QTest::newRow("login refused") << true << "VORLAN -> updateEmployees failed: Error Login";
    }
    void updateEmployeesEndsWithItsOutcome() {
        QFETCH(bool, wrongPassword);
        QFETCH(QString, last);
        TCurrentFolder cwd;
        testsupport::WriteFileText(cwd.path() / "bbdd.db3", "");
        // Stored before the window starts, so its start-up login is refused as well; Start()
        // accepts that because it waits only for the end.
        if (wrongPassword)
            Store("bs2-password", Scrambled("not the password"));
        // With a count of 1 the first creation of a user is refused and the later ones go through,
        // so the run ends with errors but is not abandoned. In the other row the run already fails
        // at the login.
        bs2sim::Fault refused;
        refused.method = "POST";
        refused.path = "users";
        refused.count = 1;
        refused.status = 500;
        bs2_->AddFault(refused);
        auto w = Start();
        w->show();
        QVERIFY(ConfirmUpdate(*w));
        QVERIFY(WaitIdle(*w));
        const QString line = Lines(w->M_test).constLast();
        QVERIFY2(line.startsWith(last), qPrintable(w->M_test->toPlainText()));
        // The comma is part of the search so that 1 is the whole number: "write refused 10," would
        // not match.
        if (!wrongPassword)
            QVERIFY2(line.contains(QStringLiteral("write refused 1,")), qPrintable(line));
    }

    void updateEmployeesReportsAFailedRequest() {
        Store("E_api_url", "http://127.0.0.1:1/api/vorlancae");
        auto w = Start();
        w->show();
        QVERIFY(ConfirmUpdate(*w));
        QVERIFY(WaitFor([&] { return !w->M_test->toPlainText().isEmpty(); }));
        QVERIFY(WaitIdle(*w));
        // The \S demands a visible character directly after the colon, so there is neither a blank
        // nor an empty reason.
        const QRegularExpression line(QStringLiteral("^VORLAN -> updateEmployees ERROR:\\S"));
        QVERIFY2(line.match(w->M_test->toPlainText()).hasMatch(), qPrintable(w->M_test->toPlainText()));
        // One line for one cause: no outcome line repeats it.
        QCOMPARE(Lines(w->M_test).size(), 1);
    }

    void aHungRequestLeavesTheTestPageResponsive() {
        vorlansim::Fault hang;
        // Longer than the test intends to wait: the request is still open during all the checks
        // and ends when the server is stopped.
        hang.delay = std::chrono::minutes(1);
        vorlan_->SetFault(vorlansim::Endpoint::Employees, hang);
        auto w = Start();
        w->show();
        w->imgTestClick();
        // Text from before the request. If a click on "Clear" got through while the request runs,
        // this line would be missing at the end.
        w->M_test->appendPlainText(QStringLiteral("summary of an earlier run"));
        QTest::mouseClick(w->Btn_test_post_employees, Qt::LeftButton);
        // Checked with no waiting in between: the click itself sets the running state, so there is
        // no gap in which a second click could start another request.
        QVERIFY(w->TestRunning());
        // The request has now reached the server, so the checks below look at a page that waits
        // for a reply, not at one that is still connecting.
        QVERIFY(WaitFor([&] { return vorlan_->RequestCount() == 1; }));
        bool ticked = false;
        // A timer of zero fires as soon as the window's thread gets back to its event loop. It
        // would stay silent if the request blocked that thread.
        QTimer::singleShot(0, w.get(), [&] { ticked = true; });
        QVERIFY(WaitFor([&] { return ticked; }));
        QVERIFY(!w->AIndicator_test->isHidden() && w->AIndicator_test->Animate());
        QVERIFY(w->Btn_test_cancel->isHidden()); // only the manual update can be cancelled
        for (QWidget *control : std::initializer_list<QWidget *>{
                 w->Btn_test_post_employees, w->Btn_test_update_employees, w->E_test_center,
                 w->Btn_refresh_employe_state, w->E_test_nif, w->Btn_test_clear, w->imgAplicacio})
            QVERIFY2(!control->isEnabled(), qPrintable(control->objectName()));
        // Clicks meanwhile are refused, not queued: the earlier summary stays, no request follows.
        QTest::mouseClick(w->Btn_test_clear, Qt::LeftButton);
        QTest::mouseClick(w->Btn_refresh_employe_state, Qt::LeftButton);
        QTest::keyClick(w->E_test_nif, Qt::Key_Return);
        vorlan_->Stop(); // the server goes away: the request ends
        QVERIFY(WaitIdle(*w));
        // Still one: the key and the clicks made during the wait were not carried out afterwards.
        QCOMPARE(vorlan_->RequestCount(), size_t(1));
        const QStringList lines = Lines(w->M_test);
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines[0], QStringLiteral("summary of an earlier run"));
        QVERIFY2(lines[1].startsWith(QStringLiteral("VORLAN -> getEmployees ERROR:")), qPrintable(lines[1]));
        // The page is usable again after a failed request, just as after a successful one.
        QVERIFY(w->Btn_test_clear->isEnabled() && w->AIndicator_test->isHidden());
    }

    // Closing the window while a request waits for a server that never answers ends the program
    // at once, rather than when the request's time-out passes.
    void closingEndsAHungRequest() {
        vorlansim::Fault hang;
        // Ten minutes lie far beyond the twenty seconds allowed below, so closing can meet the
        // limit only by ending the request itself, not by waiting for the reply.
        hang.delay = std::chrono::minutes(10);
        vorlan_->SetFault(vorlansim::Endpoint::Employees, hang);
        auto w = Start();
        w->show();
        w->imgTestClick();
        QTest::mouseClick(w->Btn_test_post_employees, Qt::LeftButton);
        QVERIFY(WaitFor([&] { return vorlan_->RequestCount() == 1; }));
        QVERIFY(w->TestRunning());
        QVERIFY(EndsWithin([&] { w->close(); }, std::chrono::seconds(20), [&] { vorlan_->Stop(); }));
        QVERIFY(!w->TestRunning());
    }

    void theManualUpdateShowsItsLinesAsTheyCome() {
        // The journal's folder has to outlive the window here too, so it is declared first.
        TCurrentFolder cwd;
        testsupport::WriteFileText(cwd.path() / "bbdd.db3", "");
        // The run's last request hangs: everything before it is already on the page.
        bs2sim::Fault hang;
        hang.path = "logout";
        hang.delay = std::chrono::minutes(1);
        hang.drop = true;
        bs2_->AddFault(hang);
        auto w = Start();
        w->show();
        w->imgTestClick();
        QVERIFY(ConfirmUpdate(*w));
        // The summary is on the page while TestRunning() is still true, so lines are shown as they
        // arrive and are not collected until the end.
        QVERIFY(WaitFor([&] { return w->M_test->toPlainText().contains(QStringLiteral("New or Updated")); }));
        QVERIFY(w->TestRunning());
        QVERIFY(!w->Btn_test_cancel->isHidden() && w->Btn_test_cancel->isEnabled());
        // Stopping the server ends the delayed logout; otherwise the run would stay busy for the
        // whole minute.
        bs2_->Stop();
        QVERIFY(WaitIdle(*w));
        QVERIFY(w->Btn_test_cancel->isHidden());
    }

    void cancelBeforeTheRunChangesNothing() {
        // A VORLAN stand-in that answers only when the test lets it.
        std::mutex mu;
        // These are declared before the server whose handler refers to them. Locals are destroyed
        // in reverse order, so the server is gone before they are.
        std::condition_variable cv;
        bool release = false;
        testsupport::LoopbackServer gate;
        gate.server.Post(".*", [&](const httplib::Request &, httplib::Response &res) {
            std::unique_lock<std::mutex> lock(mu);
            // The predicate covers a release that came before the wait began as well as a wake-up
            // without one. The thirty seconds keep the server's thread from waiting for good if
            // the test never releases it.
            cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
            res.set_content(R"({"EmployeesStatusResponse":{"Employees":[]}})", "application/json");
        });
        gate.Start();
        // Opens the gate on every way out, including the early return of a failed check. Declared
        // after the server, it runs before the server's destructor, which might otherwise have to
        // wait for the handler. After the normal release further down, a second one changes
        // nothing.
        auto open = qScopeGuard([&] {
            {
                std::lock_guard<std::mutex> lock(mu);
                release = true;
            }
            cv.notify_all();
        });
        // Replaces the address init() stored and has to come before the window starts.
        Store("E_api_url", gate.url("/api/vorlancae"));
        TCurrentFolder cwd;
        testsupport::WriteFileText(cwd.path() / "bbdd.db3", "");
        auto w = Start();
        w->show();
        w->imgTestClick();
        bs2_->ClearRequests();
        QVERIFY(ConfirmUpdate(*w));
        // The employee list is still held back at this moment, so the request to stop is certain
        // to come before the synchronisation itself.
        QTest::mouseClick(w->Btn_test_cancel, Qt::LeftButton);
        QVERIFY(w->UpdateStopRequested());
        // The button goes dead after one press, which tells the operator that the wish was taken
        // note of.
        QVERIFY(!w->Btn_test_cancel->isEnabled());
        // The list arrives after the stop request.
        {
            std::lock_guard<std::mutex> lock(mu);
            release = true;
        }
        cv.notify_all();
        QVERIFY(WaitIdle(*w));
        QCOMPARE(
            w->M_test->toPlainText(),
            QStringLiteral("VORLAN -> updateEmployees CANCELLED: nothing was changed\n"
                           "VORLAN -> updateEmployees stopped: Stopped on request before the run started"));
        // Not even a login was sent: the count was cleared after the start, and the stop was seen
        // before the run turned to BioStar 2.
        QVERIFY(bs2_->Requests().empty());
    }

    void cancelDuringTheRunStopsBetweenTwoEmployees() {
        const auto employees = vorlansim::GenerateEmployees(6, 2, 7);
        auto inactive = [](const vorlansim::Employee &e) {
            return !e.datesCortsCenters.empty() &&
                   e.datesCortsCenters.back().reason == vorlansim::kInactiveReason;
        };
        // The run is held as it creates the user of the second active employee.
        std::vector<size_t> active;
        // Positions in the full list, not employees, because the outcome line and the journal
        // count inactive employees as well.
        for (size_t i = 0; i < employees.size(); ++i)
            if (!inactive(employees[i]))
                active.push_back(i);
        // Three are needed: one whose user is created before the stop, one in hand while it is
        // requested, and at least one that must not be reached.
        QVERIFY(active.size() >= 3);
        const size_t held = active[1];
        TCurrentFolder cwd;
        testsupport::WriteFileText(cwd.path() / "bbdd.db3", "");
        auto w = Start();
        w->show();
        // After the start-up login, which stores the address it tested. One request at a time.
        testsupport::HoldingProxy front(*bs2_, 1);
        // The run started below reads the address anew and so goes through the proxy. With a
        // single connection the users are created one after another, and the second creation
        // belongs to the second active employee.
        Store("bs2-api-url", front.BaseUrl());
        StoreInteger("bs2-connections", 1);
        // The filter counts creations of users only, so logins and searches do not move the count:
        // the second POST to /api/users is the one held.
        front.HoldAt(2, testsupport::HoldingProxy::Hold::Pause,
                     [](const httplib::Request &r) { return r.method == "POST" && r.path == "/api/users"; });
        w->imgTestClick();
        QVERIFY(ConfirmUpdate(*w));
        QVERIFY(front.WaitHeld(std::chrono::seconds(30)));
        // Pressed while that creation is held, so the stop falls in the middle of an employee and
        // not between two.
        QTest::mouseClick(w->Btn_test_cancel, Qt::LeftButton);
        QVERIFY(w->UpdateStopRequested());
        front.Release();
        QVERIFY(WaitIdle(*w));

        // The employee in hand was finished; the run stopped before the next one.
        const QString last = Lines(w->M_test).constLast();
        // held counts from 0 and the message from 1, so the employee in hand is number held + 1
        // and the next is held + 2. With held = 1 the run finishes employee 2 and reports "before
        // employee 3 of 6".
        QCOMPARE(last, QStringLiteral(
                           "VORLAN -> updateEmployees stopped: Stopped on request before employee %1 of 6")
                           .arg(held + 2));
        QVERIFY(bs2_->FindUser(employees[active[0]].nif).has_value());
        QVERIFY(bs2_->FindUser(employees[held].nif).has_value());
        // From the third active employee on, no user may exist.
        for (size_t k = 2; k < active.size(); ++k)
            QVERIFY2(!bs2_->FindUser(employees[active[k]].nif).has_value(), employees[active[k]].nif.c_str());
        // The journal holds the rows of the employees handled so far.
        SQLite::Database journal((cwd.path() / "bbdd.db3").string(), SQLite::OPEN_READONLY);
        // One row for every position from 0 to held, inactive employees included, which makes held
        // + 1; with held = 1 that is 2.
        QCOMPARE(journal.execAndGet("select count(*) from last_query").getInt(), static_cast<int>(held + 1));
    }

    void theManualUpdateNamesTheJournalsFullPath_data() {
        // In neither case is there a file to open as a database. A missing journal is reported and
        // not created, and a folder of that name is treated the same way.
        QTest::addColumn<bool>("aFolderInItsPlace");
        QTest::newRow("missing") << false;
        QTest::newRow("a folder in its place") << true;
    }
    void theManualUpdateNamesTheJournalsFullPath() {
        QFETCH(bool, aFolderInItsPlace);
        TCurrentFolder cwd;
        if (aFolderInItsPlace)
            fs::create_directory(cwd.path() / "bbdd.db3");
        auto w = Start();
        w->show();
        bs2_->ClearRequests();
        QVERIFY(ConfirmUpdate(*w));
        QVERIFY(WaitIdle(*w));
        // Built from the current folder as the system names it, not from cwd.path(): where the
        // temporary folder is reached through a link the two can be spelt differently.
        const QString full = QString::fromStdString((fs::current_path() / "bbdd.db3").string());
        const QString out = w->M_test->toPlainText();
        // The blank after the path ensures that the file name ends there and that a reason follows
        // it.
        QVERIFY2(out.startsWith(QStringLiteral("VORLAN -> updateEmployees ERROR:The journal ") + full +
                                QLatin1Char(' ')),
                 qPrintable(out));
        QCOMPARE(Lines(w->M_test).size(), 1); // one line for one cause
        QVERIFY(bs2_->Requests().empty());    // nothing was changed on BioStar 2
    }

    void keyboard() {
        auto w = Start();
        w->show();
        // Qt reports a focus widget only for the active window, so without this and the wait below
        // every focus check would see null.
        QApplication::setActiveWindow(w.get());
        QVERIFY(QTest::qWaitForWindowActive(w.get()));
        TFAppConfig &f = *w->FAppConfig;
        // The password field has the focus at start.
        QCOMPARE(QApplication::focusWidget(), f.E_bs2_password);
        QTest::keyClicks(f.E_bs2_password, QStringLiteral("admin"));
        // Enter in the password field does the same as the login button.
        QTest::keyClick(f.E_bs2_password, Qt::Key_Return);
        QVERIFY(WaitLogin(f));
        QVERIFY(!f.P_AccesAplicacio->isHidden());
        // Tab walks a time field's hours, then its minutes.
        const QString start = QStringLiteral("refresh-users-timer-periodically-start-time");
        const QString repeatEach = QStringLiteral("refresh-users-timer-periodically-repetitions");
        // The two time fields stand twice because Tab goes through hours and minutes before it
        // leaves them. The pair of protocol buttons counts as one stop, at the selected one.
        QStringList chain({"RB_http", "E_bs2_api_ip", "E_bs2_api_port", "E_bs2_userid", "E_bs2_password",
                           "Btn_bs2_password", "E_bs2_api_ca_file", "Btn_bs2_api_ca_file",
                           "btn_try_api_login", start, start, repeatEach, repeatEach, "E_Service",
                           "E_Service_Status"});
        // The service button is disabled, and so no Tab stop, where no systemd runs.
        if (f.Btn_Service->isEnabled())
            chain << QStringLiteral("Btn_Service");
        chain << QStringLiteral("Btn_AccesAplicacio");
        QCOMPARE(TabChain(f.RB_http), chain);
        // The time fields take typed digits after a click.
        auto *repeat =
            f.findChild<QTimeEdit *>(QStringLiteral("refresh-users-timer-periodically-repetitions"));
        auto *text = repeat->findChild<QLineEdit *>();
        // Three pixels from the left edge is inside the hours, so the digits typed next begin
        // there and run on into the minutes.
        QTest::mouseClick(text, Qt::LeftButton, {}, QPoint(3, text->height() / 2));
        QTest::keyClicks(repeat, QStringLiteral("0130"));
        QCOMPARE(repeat->time(), QTime(1, 30));
        // Stored as a number of minutes: 01:30 is 1 × 60 + 30 = 90.
        QCOMPARE(StoredValues().at("refresh-users-timer-periodically-repetitions").integer, 90);

        // The login made at the start of this test still holds, so the page opens without another
        // one.
        QTest::mouseClick(f.Btn_AccesAplicacio, Qt::LeftButton);
        // The expected order is built from the same field tables the program offers, so a field
        // added there is expected here without a change to the test. It then fails only if the Tab
        // order differs from the table's order.
        QStringList parameters{"imgConfig", "imgTest"};
        for (const TFMain::TParamField &field : TFMain::ParamFields()) {
            parameters << QString::fromLatin1(field.name);
            if (field.masked)
                parameters << QString::fromLatin1(field.name) + QStringLiteral("_show");
        }
        // Each run field with its "..." or its eye button, in the order of the page.
        for (const TRunParameters::TField &field : TRunParameters::Fields()) {
            const QString name = QString::fromLatin1(field.name);
            const catalogue::TSetting &s = catalogue::Get(field.setting);
            parameters << name;
            if (s.secret)
                parameters << name + QStringLiteral("_show");
            else if (s.rule == catalogue::TRule::Path)
                parameters << QStringLiteral("Btn_") + name.mid(2);
        }
        QCOMPARE(TabChain(w->imgConfig), parameters);
        // An eye button reached with Tab shows that it has the focus, and toggles its field with
        // the space bar.
        QLineEdit *key = Param(*w, "E_Ocp_Apim_Subscription_Key");
        auto *eye = Param<QToolButton>(*w, "E_Ocp_Apim_Subscription_Key_show");
        // The focus is first moved to the text field so that the first picture shows the button
        // without it; the two pictures can then differ by the focus mark.
        key->setFocus();
        const QImage unfocused = eye->grab().toImage();
        eye->setFocus(Qt::TabFocusReason);
        QVERIFY(eye->hasFocus());
        QVERIFY(eye->grab().toImage() != unfocused);
        QTest::keyClick(eye, Qt::Key_Space);
        QCOMPARE(key->echoMode(), QLineEdit::Normal);

        QTest::mouseClick(w->imgTest, Qt::LeftButton);
        // The cancel button is missing from the list because it is hidden while no update runs.
        QCOMPARE(TabChain(w->imgAplicacio),
                 QStringList({"imgAplicacio", "Btn_test_post_employees", "Btn_test_update_employees",
                              "Btn_test_plan", "E_test_center", "Btn_refresh_employe_state", "E_test_nif",
                              "Btn_test_clear", "M_test"}));
        // Enter in the centre and NIF fields runs their request.
        QTest::keyClicks(w->E_test_center, QStringLiteral("3"));
        QTest::keyClick(w->E_test_center, Qt::Key_Return);
        QVERIFY(WaitIdle(*w));
        QTest::keyClicks(w->E_test_nif, QStringLiteral("12345678Z"));
        QTest::keyClick(w->E_test_nif, Qt::Key_Return);
        QVERIFY(WaitIdle(*w));
        const auto requests = vorlan_->Requests();
        QCOMPARE(requests.size(), size_t(2));
        // The first request did not go to the state endpoint, so Enter in the centre field asked
        // for the employee list; the second carries the typed NIF.
        QVERIFY(requests[0].path.find("employees-accomplishment-states") == std::string::npos);
        QCOMPARE(requests[1].params.find("DNI")->second, std::string("12345678Z"));

        // Locked again, the configuration page has forgotten the password.
        QTest::mouseClick(w->imgAplicacio, Qt::LeftButton);
        QTest::mouseClick(w->imgConfig, Qt::LeftButton);
        QVERIFY(f.E_bs2_password->text().isEmpty());
        QCOMPARE(QApplication::focusWidget(), f.E_bs2_password);
    }

    // The Alt+letter of a text ("&x"); 0 without one.
    static char MnemonicOf(const QString &text) {
        // The loop ends one before the last character, so a lone & at the end has no letter and is
        // ignored. A double & is an ampersand to be shown, and both are skipped: "A && &Bc" passes
        // over the pair and gives b. The result is in lower case so that &B and &b count as the
        // same key.
        for (qsizetype i = 0; i + 1 < text.size(); ++i) {
            if (text[i] == QLatin1Char('&') && text[i + 1] == QLatin1Char('&'))
                ++i;
            else if (text[i] == QLatin1Char('&'))
                return text[i + 1].toLower().toLatin1();
        }
        return 0;
    }
    // The Alt+letters of the shown captions (with the fields they name) and buttons of a page:
    // each a letter of its own, and every caption of a field has one, but for the alerts' group
    // (`without`), whose captions have none.
    static QString PageMnemonics(QWidget *page, const QWidget *without = nullptr) {
        // Besides letters the result carries two signs: '-' for an alert caption that rightly has
        // no letter, and a zero character for a caption that breaks its rule, which AllDifferent
        // then refuses. The page has to be visible, since hidden captions and buttons are passed
        // over.
        QString letters;
        for (QLabel *caption : page->findChildren<QLabel *>())
            if (caption->isVisible() && caption->buddy() != nullptr) {
                if (without != nullptr && without->isAncestorOf(caption)) {
                    if (MnemonicOf(caption->text()) != 0)
                        qWarning("caption with Alt+letter: %s", qPrintable(caption->text()));
                    // The rule is turned round inside this group: having a letter is the mistake
                    // here.
                    letters += QLatin1Char(MnemonicOf(caption->text()) == 0 ? '-' : '\0');
                    continue;
                }
                const char m = MnemonicOf(caption->text());
                // The caption is named in the log because the returned text shows only a zero at
                // its place. Buttons without a letter are not faulted below; they are just left
                // out.
                if (m == 0)
                    qWarning("caption without Alt+letter: %s", qPrintable(caption->text()));
                letters += QLatin1Char(m);
            }
        for (QAbstractButton *button : page->findChildren<QAbstractButton *>())
            if (button->isVisible() && MnemonicOf(button->text()) != 0)
                letters += QLatin1Char(MnemonicOf(button->text()));
        return letters;
    }
    static bool AllDifferent(const QString &letters) {
        // Each letter is looked for in the rest of the text behind it: in "abca" the first a is
        // found again at position 3, so the answer is false. An empty text counts as all
        // different, which is why callers also demand a minimum size.
        for (qsizetype i = 0; i < letters.size(); ++i)
            if (letters[i] == QChar(0) || letters.indexOf(letters[i], i + 1) >= 0)
                return false;
        return true;
    }

    // Every page's captions and buttons have Alt+letters of their own, and Alt+letter does what a
    // click (or a click on the caption's field) would.
    void mnemonics() {
        auto w = Start();
        w->show();
        QApplication::setActiveWindow(w.get());
        QVERIFY(QTest::qWaitForWindowActive(w.get()));
        TFAppConfig &f = *w->FAppConfig;
        QTest::keyClicks(f.E_bs2_password, QStringLiteral("admin"));
        QTest::keyClick(f.E_bs2_password, Qt::Key_Return);
        QVERIFY(WaitLogin(f));
        // Letters are gathered once the service's state has been read, so that captions and
        // buttons do not change in the meantime.
        QVERIFY(WaitFor([&] { return !f.ServiceStateReading(); }));
        const QString config = PageMnemonics(w->TI_config);
        QVERIFY2(config.size() >= 10 && AllDifferent(config), qPrintable(config));
        const char user = MnemonicOf(f.L_bs2_userid->text());
        QVERIFY(user != 0);
        QTest::keyClick(w.get(), user, Qt::AltModifier);
        QCOMPARE(QApplication::focusWidget(), f.E_bs2_userid);

        // A button's Alt+letter clicks it (after the short press it shows).
        QTest::keyClick(w.get(), MnemonicOf(f.Btn_AccesAplicacio->text()), Qt::AltModifier);
        QVERIFY(WaitFor([&] { return w->TC->currentWidget() == w->TI_aplicacio; }));
        // The alerts' group is passed as the exception, so its captions come back as '-'.
        QString parameters = PageMnemonics(w->TI_aplicacio, w->FRunParameters->R_alerts);
        QCOMPARE(parameters.count(QLatin1Char('-')), 9); // the alerts' captions, each without one
        // Taken out after counting, because AllDifferent would see nine equal signs as repeated
        // letters.
        parameters.remove(QLatin1Char('-'));
        QVERIFY2(parameters.size() >= 20 && AllDifferent(parameters), qPrintable(parameters));
        auto *group = Param(*w, "E_user_group");
        const QLabel *caption = nullptr;
        // The caption is found through the field it is attached to, the same link Alt+letter
        // follows to set the focus.
        for (QLabel *l : w->TI_aplicacio->findChildren<QLabel *>())
            if (l->buddy() == group)
                caption = l;
        QVERIFY(caption != nullptr);
        QTest::keyClick(w.get(), MnemonicOf(caption->text()), Qt::AltModifier);
        QCOMPARE(QApplication::focusWidget(), group);

        w->imgTestClick();
        const QString test = PageMnemonics(w->TI_test);
        QVERIFY2(test.size() >= 5 && AllDifferent(test), qPrintable(test));
        QTest::keyClick(w.get(), MnemonicOf(w->Btn_test_post_employees->text()), Qt::AltModifier);
        // Waits for the request to arrive, since the button is clicked only after its short press;
        // WaitIdle alone could find the page idle before anything began.
        QVERIFY(WaitFor([&] { return vorlan_->RequestCount() == 1; }));
        QVERIFY(WaitIdle(*w));
    }

    // At the default width and at a wide one: "Clear" ends the test page's tool row at the right,
    // and the two-digit fields keep their width while the others grow.
    void layoutAtTwoWidths_data() {
        QTest::addColumn<int>("width");
        QTest::newRow("default") << 550;
        QTest::newRow("wide") << 1280;
    }
    void layoutAtTwoWidths() {
        QFETCH(int, width);
        auto w = Start();
        w->show();
        // Both rows first measure at 550, then change to the row's width, so every comparison has
        // the same starting point.
        w->resize(550, 605);
        // Calls the handler of the opening button directly, so no login is needed for a test of
        // the layout.
        w->FAppConfigBtn_AccesAplicacioClick();
        QApplication::processEvents();
        const int digits = Param(*w, "E_num_center")->width();
        const int url = Param(*w, "E_api_url")->width();
        w->resize(width, 605);
        // The window system may apply a new size later, so the measurements wait until it has
        // taken effect; the pending events after that let the layouts follow.
        QVERIFY(WaitFor([&] { return w->width() == width; }));
        QApplication::processEvents();
        QCOMPARE(Param(*w, "E_num_center")->width(), digits);
        QCOMPARE(Param(*w, "E_inc_cut_date")->width(), digits);
        QVERIFY(digits < 200);
        // Compares two truth values: at 550 the address field must not have grown, at 1280 it must
        // have.
        QCOMPARE(Param(*w, "E_api_url")->width() > url, width > 550);

        w->imgTestClick();
        QApplication::processEvents();
        // contentsRect() is in the row's own coordinates, and so are the geometries of its direct
        // children, which makes them comparable without conversion. Deeper children are left out
        // below because their positions relate to another parent.
        const QRect row = w->R_test_factorial->contentsRect();
        QCOMPARE(w->Btn_test_clear->geometry().right(), row.right());
        // Every shown control of the row lies inside it.
        for (QWidget *c : w->R_test_factorial->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
            if (c->isVisible())
                QVERIFY2(row.contains(c->geometry()), qPrintable(c->objectName()));
    }

    void screenshotsOfThePages() {
        testsupport::TempDir out;
        auto w = Start();
        // A folder that does not exist yet, so saving has to create it.
        const QString dir = QString::fromStdString((out.path() / "shots").string());
        QVERIFY(SaveScreenshots(*w, dir));
        for (const char *name : {"config.png", "parameters.png", "test.png", "plan.png"}) {
            QImage image(QDir(dir).filePath(QString::fromLatin1(name)));
            QVERIFY2(!image.isNull(), name);
            // Dividing by the pixel ratio gives the size in the window's own units, where the
            // default is 550 by 605.
            QCOMPARE(image.size() / image.devicePixelRatio(), QSize(550, 605));
        }
        // The pictured configuration page is the opened one.
        QVERIFY(!w->FAppConfig->P_service->isHidden());
    }

    void commandLine_data() {
        // exitNow means the program ends without opening a window, and failure means a non-zero
        // exit code. Help ends it successfully, while an unknown switch or a missing folder ends
        // it with a failure.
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
        // The first entry is the program's own name, as in main(), and is not taken for an
        // argument.
        std::vector<std::string> argv{"BS2_VORLAN_Settings"};
        for (const QString &a : args)
            argv.push_back(a.toStdString());
        const TSettingsOptions o = ParseSettingsCommandLine(argv);
        QCOMPARE(o.exitNow, exitNow);
        QCOMPARE(o.exitCode != 0, failure);
        // A missing folder and an empty one look the same in this comparison; rows that expect no
        // folder use the empty text.
        QCOMPARE(QString::fromStdString(o.screenshotDir.value_or("")), dir);
        // Whoever ends at once has to say why: the help text or the reason for the refusal.
        if (exitNow)
            QVERIFY(!o.output.empty());
    }
};

// Supplies main() with a QApplication, which the widgets need. The moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(MainTest)
#include "test_main.moc"
