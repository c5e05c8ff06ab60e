#pragma once

#include "Generics/Json.h"
#include "settings/AppConfig.h"
#include "settings/BackgroundTask.h"

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <atomic>

#include <functional>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QFrame;
class QStackedWidget;
class QToolButton;
class TActivityIndicator;
class TPlanView;
class TRunParameters;
class TDM_BS2API;
class TDM_Comuns;
class TdmGetVorlanRequest;
class TdmLastVorlanQuery;

using TFrameHooks = TFAppConfig::THooks;

// The application-wide modules, created by the program's entry and living as long as it.
struct TSettingsModules {
    TDM_Comuns &DM_Comuns;
    TDM_BS2API &DM_BS2API;
    TdmGetVorlanRequest &dmGetVorlanRequest;
    TdmLastVorlanQuery &dmLastVorlanQuery;
};

// The main window: the configuration page (the frame), the application parameters page and the
// test page, with page headers hidden; small icons move between them.
class TFMain : public QWidget {
    Q_OBJECT
public:
    // Start-up runs here. The hooks go to the frame before it initialises (tests).
    explicit TFMain(TSettingsModules modules, TFrameHooks hooks = {}, QWidget *parent = nullptr);
    ~TFMain() override;

    // Start-up stopped at the administrator message.
    bool Stopped() const;

    // Handlers.
    void FormClose();
    void FAppConfigBtn_AccesAplicacioClick();
    void imgConfigClick();
    void imgAplicacioClick();
    void imgTestClick();
    void Btn_test_post_employeesClick();
    void Btn_test_update_employeesClick();
    void Btn_refresh_employe_stateClick();
    void Btn_test_clearClick();
    // What a refresh cycle started now would do, against the service's journal; changes nothing.
    void Btn_test_planClick();
    // Asks the running manual update to stop (between two employees).
    void Btn_test_cancelClick();

    // A test request or the manual update runs on its thread; the controls that would start
    // another or change its inputs are disabled meanwhile.
    bool TestRunning() const;
    // The stop request of the running manual update; safe to call from its thread.
    bool UpdateStopRequested() const;
    // The confirmation text of "Update Employees".
    static const QString kUpdateConfirmation;
    // Folder of the manual run's journal: the current folder.
    static const std::string kManualRunFolder;

    // The parameter fields in their order (the BioStar 2 ones first): name, caption, masked, digits-only
    // maximum length (-1: free text), prompt. All but the prompt come from the settings catalogue.
    struct TParamField {
        const char *name;
        const char *caption;
        bool masked;
        int digitsMaxLength;
        const char *prompt;
    };
    static const std::vector<TParamField> &ParamFields();

    // What the parameters page holds that is not stored because a rule refuses it, one line each,
    // naming the field by its caption; empty when everything is stored.
    QStringList UnstoredParameters() const;
    // Leaves the parameters page by running `leave`: what was typed is stored first; a value that
    // a rule refuses makes the window ask (ConfirmDiscardRefused) whether to keep editing, which
    // stays on the page at the first such field, or to discard it, which shows the stored values
    // again and leaves.
    void LeaveParameters(std::function<void()> leave);

    QStackedWidget *TC = nullptr;
    QWidget *TI_config = nullptr;
    QWidget *TI_aplicacio = nullptr;
    QWidget *TI_test = nullptr;
    TFAppConfig *FAppConfig = nullptr;
    QLabel *L_aplicacio_header = nullptr;
    QToolButton *imgConfig = nullptr;
    QToolButton *imgTest = nullptr;
    QLabel *L_bs2 = nullptr;
    QFrame *R_bs2 = nullptr;
    QLabel *L_vorlan_api = nullptr;
    QFrame *R_vorlan_api = nullptr;
    QLabel *L_test_header = nullptr;
    QToolButton *imgAplicacio = nullptr;
    QFrame *R_test_factorial = nullptr;
    QLabel *Label1 = nullptr;
    QPushButton *Btn_test_post_employees = nullptr;
    QPushButton *Btn_test_update_employees = nullptr;
    QPushButton *Btn_test_plan = nullptr;
    TEditNumeric *E_test_center = nullptr;
    QPushButton *Btn_refresh_employe_state = nullptr;
    QLineEdit *E_test_nif = nullptr;
    QPushButton *Btn_test_clear = nullptr;
    QPushButton *Btn_test_cancel = nullptr; // shown while the manual update runs
    TActivityIndicator *AIndicator_test = nullptr;
    // The output area: the lines (M_test), or the plan of the last "Plan".
    QStackedWidget *S_test_output = nullptr;
    QPlainTextEdit *M_test = nullptr;
    TPlanView *P_test_plan = nullptr;
    // The parameters of the service's runs, below the VORLAN parameters.
    TRunParameters *FRunParameters = nullptr;

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void FormCreate();
    void CarregarParametres();
    // Shows the stored parameters in the page's fields.
    void LoadParameterFields();
    void EditChangeTracking(QLineEdit *edit, const QString &text);
    void TestLog(const std::string &_missatge);
    void UpdateEmployeesConfirmed();
    // Runs `job` on the test page's thread; `cancellable` shows "Cancel" meanwhile.
    void StartTest(bool cancellable, TBackgroundTask::TJob job);
    void SetTestBusy(bool busy, bool cancellable);
    // A VORLAN request on the test's thread whose JSON reply (or error line) is shown.
    void ShowJsonRequest(const char *errorPrefix, const char *noValue,
                         std::function<const json::Value *()> request);
    // Appends one line to M_test, from the test's thread, in order.
    void PostLine(const TBackgroundTask::TContext &context, const QString &line);
    // Shows the lines rather than a plan.
    void ShowTestLines();
    void BuildParametersPage();
    void BuildTestPage();
    QLabel *NewHeading(QWidget *parent, const QString &name, const QString &text);

    TSettingsModules modules_;
    TBackgroundTask *testTask_ = nullptr;
    // Set when the window closes: the modules' requests in progress give up, so that the program
    // ends at once rather than when a hung server's time-out passes.
    std::atomic<bool> closing_{false};
    bool closed_ = false;
    bool shown_ = false;
    bool discarded_ = false;          // the operator chose to discard, and the window closes
    QPointer<QWidget> leaveQuestion_; // the open ConfirmDiscardRefused
};
