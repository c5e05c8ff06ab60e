#pragma once

#include "settings/Bs2LoginTest.h"
#include "settings/EditNumeric.h"
#include "settings/SettingsWidgets.h"

#include <QPointer>
#include <QString>
#include <QTime>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QAbstractButton;
class QCheckBox;
class QComboBox;
class QFrame;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QScrollArea;
class QTabWidget;
class QTimeEdit;
class QVBoxLayout;
class TAPIRegistry;
class TActivityIndicator;
class TBackgroundTask;
class TWindowPlacement;
class TDM_BS2API;
class TPathButton;
class TSyncStatusPanel;
class TThreadGestioServei;
struct TServiceDisplay;
struct TServiceReading;
enum class TServiceState : uint32_t;

enum class TOpenDialog_File_or_Directory { OD_File, OD_Directory };

// The configuration frame: window geometry, the BioStar 2 connection panel with its login
// gate, the service panel, the list of settings panels filled by the field builders, and the
// application button whose click belongs to the embedding window.
class TFAppConfig : public QWidget {
    Q_OBJECT
public:
    explicit TFAppConfig(QWidget *parent = nullptr);
    ~TFAppConfig() override;

    // Seams for tests, all optional: what "the program ends" means after the administrator
    // message (default: the process exits; ProgramStopped() tells that it happened), the source
    // of the machine's address (default: LocalIPv4Address), the login client's time-outs, the
    // path of the running program whose folder holds the service executable (default: ExePath)
    // and the polling interval and limit of the service actions' waits.
    struct THooks {
        std::function<void()> programEnd;
        std::function<std::string()> localIP;
        std::optional<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> loginTimeouts;
        std::function<std::string()> programPath;
        std::optional<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> serviceWaitTiming;
    };
    void SetHooks(THooks hooks) { hooks_ = std::move(hooks); }
    bool ProgramStopped() const { return programStopped_; }

    // With the gate on, the stored login is tested in the background (LoginTestRunning), so the
    // result is false and the frame is at its gate; the test's end keeps it there.
    bool Inicialitzar(QWidget *cform, bool activar_control_acces, int def_width, int def_height);
    void VisualitzarSettings(bool activar_control_acces, bool show_components);
    void GravarMidaFinestra(QWidget *cform);
    void Tancar(QWidget *cform);

    // 1 after a login test that succeeded, 0 before any test and after a failed one.
    int ConnectionFlag() const;
    // A login test runs on its thread (the one at start included); its inputs are disabled.
    bool LoginTestRunning() const;
    // The outcome of the last login test that ended.
    const TBs2LoginOutcome &LastLoginOutcome() const { return lastLogin_; }
    // The window was placed with its frame's real size (see TWindowPlacement).
    bool GeometrySettled() const;
    const std::vector<QFrame *> &panelSettings() const { return panelSettings_; }

    // Settings builders: each adds one settings panel (or one tab control) to LB_components.
    void TimerPeriodically_Afegir(const QString &nom, const QString &descripcio, int def_repeat_each_hour,
                                  int def_repeat_each_minute);
    void TimerRepeatedly_Afegir(const QString &nom, const QString &descripcio, int def_repeat_freq_hour,
                                int def_repeat_freq_minute);
    void XData_Afegir(const QString &nom, const QString &descripcio, const QString &sub_url,
                      int control_interval_seg, bool localhost);
    void XData_Afegir(const QString &nom, const QString &descripcio, const QString &sub_url,
                      const QString &database_type, const QString &database_name,
                      const QString &database_port, int control_interval_seg);
    // A new, empty settings panel for the caller to fill and then place with PlaceInComponents.
    QFrame *API_Panel(const QString &descripcio, double h);
    void PlaceInComponents(QWidget *item);
    void API_BasicAuthenticator(const QString &nom, const QString &descripcio, const QString &tipus,
                                int doc_height, const QString &doc_text, const QString &_url_key,
                                const QString &_url_desc, const QString &_username_key,
                                const QString &_username_desc, const QString &_password_key,
                                const QString &_password_desc);
    void API_OAuth2(const QString &nom, const QString &descripcio, const QString &tipus);
    void API_Multi_OAuth2(const QString &nom, const QString &descripcio, const QString &tipus);
    void API_Multi_IPPort(const QString &nom, const QString &descripcio, const QString &tipus);
    QWidget *API_Multi_OAuth2_AddTTabItem(TAPIRegistry &Reg, QTabWidget *tc, int i);
    QWidget *API_Multi_IPPort_AddTTabItem(TAPIRegistry &Reg, QTabWidget *tc, const QString &tipus, int i);
    void API_Field(const QString &nom, const QString &descripcio, const QString &default_);
    void API_FieldNumeric(const QString &nom, const QString &descripcio, const QString &default_,
                          int max_length);
    void API_FieldBool(const QString &nom, const QString &descripcio, const QString &text_checkbox,
                       bool default_);
    void API_OpenDialogField(const QString &nom, const QString &descripcio, const QString &default_,
                             TOpenDialog_File_or_Directory open_dialog);

    // Handlers.
    // Starts the login test with the panel's values; it ends on the UI thread.
    void btn_try_api_loginClick();
    // Ends the running login test at once: the inputs are free again and nothing is stored; the
    // request gives up in the background.
    void Btn_bs2_api_cancelClick();
    // The file chooser of the optional CA file.
    void Btn_bs2_api_ca_fileClick();
    void E_bs2_password_return(int key);
    // Toggles the masked field of an eye button (TPasswordShowButton) between masked and plain.
    static void Btn_password_showClick(QAbstractButton *sender);
    // Without a sender only refreshes the service display (the state is read on a thread of its
    // own); with one starts the action the button offers, which reads the state on its thread.
    void Btn_ServiceClick(QObject *Sender);
    // A service action is running on its thread (or has ended and awaits its display).
    bool ServiceActionRunning() const;
    // The service's state is being read for the display.
    bool ServiceStateReading() const;
    // The service's data folder (journal, logs, status file): the folder of its ImagePath, or this
    // program's own folder, where the service program lies beside it.
    std::string ServiceDataFolder() const;
    // Why the last service action failed; empty when it succeeded. Never shown to the operator.
    const QString &LastServiceActionError() const { return lastServiceActionError_; }
    void API_Multi_OAuth2_TabControlChange(QTabWidget *tc);
    void API_Multi_IPPort_TabControlChange(QTabWidget *tc);

    // Controls, named as their objectName.
    QFrame *P_bs2_api = nullptr;
    QLabel *L_bs2_api_header = nullptr;
    // Why the last login test failed, in a sentence under the heading (wrapped when long); empty
    // otherwise.
    QLabel *L_bs2_api_cause = nullptr;
    QLabel *Label3 = nullptr;
    QFrame *R_protocol = nullptr;
    QRadioButton *RB_http = nullptr;
    QRadioButton *RB_https = nullptr;
    QLabel *L_bs2_api_url = nullptr;
    QLineEdit *E_bs2_api_ip = nullptr;
    QLabel *Label1 = nullptr;
    QLabel *Label2 = nullptr;
    QLineEdit *E_bs2_api_port = nullptr;
    QLabel *L_bs2_userid = nullptr;
    QLineEdit *E_bs2_userid = nullptr;
    QLabel *L_bs2_password = nullptr;
    QLineEdit *E_bs2_password = nullptr;
    QAbstractButton *Btn_bs2_password = nullptr;
    QLabel *L_bs2_api_ca_file = nullptr;
    QLineEdit *E_bs2_api_ca_file = nullptr;
    QPushButton *Btn_bs2_api_ca_file = nullptr;
    QPushButton *btn_try_api_login = nullptr;
    QPushButton *Btn_bs2_api_cancel = nullptr; // shown while a login test runs
    TActivityIndicator *AIndicator_bs2_api = nullptr;
    QScrollArea *LB_components = nullptr;
    QFrame *P_service = nullptr;
    QLabel *Img_Service = nullptr;
    // The service's state in a sentence, wrapped over as many lines as it needs (its tip too).
    QLabel *E_Service = nullptr;
    QLineEdit *E_Service_Status = nullptr;
    QPushButton *Btn_Service = nullptr;
    TActivityIndicator *AIndicator_ActualitzarServei = nullptr;
    // How the service's last runs went, read from its status file.
    TSyncStatusPanel *P_sync_status = nullptr;
    QFrame *P_AccesAplicacio = nullptr;
    QPushButton *Btn_AccesAplicacio = nullptr;

    // Marks a masked field whose text cannot be stored (and clears the mark once it can).
    static void MarkSecretRefused(QLineEdit *edit, bool refused);
    static const QString kSecretRefusedText;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // The builders of the frame's panels, top to bottom; each sets the controls it makes.
    QFrame *BuildBs2Panel();
    void BuildBs2Heading(QVBoxLayout *bs2);
    void BuildBs2Protocol();
    void BuildBs2Fields();
    void BuildBs2Buttons();
    void SetBs2HelpAndMnemonics();
    QGridLayout *Bs2Grid();
    QScrollArea *BuildComponentsList();
    QFrame *BuildServicePanel();
    QFrame *BuildAccessPanel();

    QString IPLocal() const;
    // The panel's values for a test, with the blanks around address and port trimmed (also in
    // the fields).
    TBs2LoginInputs PanelInputs();
    // Runs on the test's thread: the login with the frame's client.
    TBs2LoginOutcome LoginBS2(const TBs2LoginInputs &inputs);
    void StartLoginTest(bool atStart);
    void LoginTestEnded(const TBs2LoginInputs &inputs, const TBs2LoginOutcome &outcome, bool atStart);
    void SetLoginBusy(bool busy);
    void GravarSettingsBS2(const TBs2LoginInputs &inputs);
    void SetHeader(bool available);
    void SetCause(const QString &text);
    void StopProgram(QWidget *cform, const QString &message);
    void StartServiceAction(const std::string &accio);
    void ServiceActionEnded(quint64 serial);
    void ShowServiceReading(const TServiceReading &reading);
    void ShowServiceDisplay(const TServiceDisplay &display);
    void ShowServiceSentence(const QString &sentence);
    void StartServiceRead();
    void JoinServiceAction();

    QFrame *CrearPanel(QScrollArea *list, const QString &descripcio, int h);
    QLineEdit *Edit_Afegir(TAPIRegistry &Reg, QWidget *parent, const QString &name, const QString &caption,
                           const QString &default_, int x, int y, int w, bool password);
    TEditNumeric *EditNumeric_Afegir(TAPIRegistry &Reg, QWidget *parent, const QString &name,
                                     const QString &caption, const QString &default_, int x, int y, int w,
                                     bool password, int max_length);
    QCheckBox *CheckBox_Afegir(TAPIRegistry &Reg, QWidget *parent, const QString &name, const QString &text,
                               bool default_, int x, int y, int w);
    QTimeEdit *TimeEdit_Afegir(TAPIRegistry &Reg, QWidget *parent, const QString &name,
                               const QString &caption, int x, int y, int w, QTime default_, QTime minimum);
    TPathButton *OpenDialog_Afegir(TAPIRegistry &Reg, QWidget *parent, const QString &name,
                                   const QString &default_, int x, int y, int w,
                                   TOpenDialog_File_or_Directory kind);
    QComboBox *ComboBox_Afegir(TAPIRegistry &Reg, QWidget *parent, const QString &name,
                               const QString &caption, const QString &items, int x, int y, int w);

    void Edit_ChangeTracking(QLineEdit *edit, const QString &text);
    void CheckBox_Change(QCheckBox *box);
    void TimeEdit_Change(QTimeEdit *edit);
    void OpenDialog_FileClick(TPathButton *button);
    void OpenDialog_DirectoryClick(TPathButton *button);
    void ComboBox_Change(QComboBox *box);

    QLineEdit *FinishEdit(TAPIRegistry &Reg, QLineEdit *edit, const QString &name, const QString &default_,
                          bool password, bool showButton);
    QLabel *Caption(QWidget *parent, const QString &text, int x, int y, int w);
    // The caption names its field: the page's next Alt+letter gives the field the focus.
    void CaptionOf(QLabel *caption, QWidget *field);
    void MultiTabControlChange(QTabWidget *tc, bool oauth2);
    QTabWidget *NewMultiTabControl(const QString &nom, const QString &descripcio, int height);

    std::unique_ptr<TDM_BS2API> gAPI;
    TBackgroundTask *loginTask_ = nullptr;
    TBs2LoginOutcome lastLogin_;
    QPointer<QWidget> focusAfterLogin_;
    TWindowPlacement *placement_ = nullptr;
    std::vector<QFrame *> panelSettings_;
    QWidget *componentsContent_ = nullptr;
    QVBoxLayout *componentsLayout_ = nullptr;
    THooks hooks_;
    bool programStopped_ = false;
    std::unique_ptr<TThreadGestioServei> serviceAction_;
    TBackgroundTask *serviceRead_ = nullptr;
    bool readAgain_ = false; // a refresh was asked for while a reading ran
    quint64 serviceActionSerial_ = 0;
    QString lastServiceActionError_;
    bool serviceClosed_ = false;
    // The page's Alt+letters; C and S belong to the service button ("Create", "Start", "Stop").
    TMnemonics mnemonics_{QStringLiteral("cs")};
};
