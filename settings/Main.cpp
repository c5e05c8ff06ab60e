#include "settings/Main.h"

#include "Generics/APIRegistry.h"
#include "Generics/AppError.h"
#include "Generics/Crypt.h"
#include "Generics/Json.h"
#include "Generics/Parameters.h"
#include "Generics/SettingsCatalogue.h"
#include "Generics/StopFlag.h"
#include "Generics/Utf8Path.h"
#include "bs2_api/BS2_API.h"
#include "settings/ActivityIndicator.h"
#include "settings/AppConfig.h"
#include "settings/AppTitle.h"
#include "settings/EditNumeric.h"
#include "settings/ErrorReport.h"
#include "settings/FlowLayout.h"
#include "settings/Icons.h"
#include "settings/PasswordShowButton.h"
#include "settings/PlainErrors.h"
#include "settings/PlanView.h"
#include "settings/RunParameters.h"
#include "settings/SettingsWidgets.h"
#include "sync/LastVorlanQuery.h"
#include "sync/RefreshCycle.h"
#include "sync/VorlanToBS2.h"
#include "vorlan_api/GetVorlanRequest.h"

#include <SQLiteCpp/Database.h>

#include <QApplication>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <filesystem>
#include <memory>

namespace {

const QColor kHeadingRed = QColor::fromRgba(0xFFFF0000);
constexpr int kClientWidth = 550;
constexpr int kClientHeight = 605;

// The manual update's last line begins so: "... completed: 6 employees, ...", "... stopped: ...".
const char *const kUpdateOutcome = "VORLAN -> updateEmployees";

// Messages of the test page's own error lines when a request gives no JSON value.
const char *const kNoEmployeesValue = "The reply holds no JSON value";
const char *const kNoStateValue = "The reply holds no employee state";

// Q and S both convert through UTF-8, so accented text survives the trip in either direction.
QString Q(const std::string &s) {
    return QString::fromStdString(s);
}
std::string S(const QString &s) {
    return s.toStdString();
}

// Why the journal in `folder` cannot be opened (for writing, or for reading only), naming its full
// path; empty when it can. The journal never creates its own file, and SQLite's own message does
// not say which file.
std::string JournalProblem(const std::string &folder, bool readOnly = false) {
    namespace fs = std::filesystem;
    const std::string file = folder + TdmLastVorlanQuery::FileName;
    std::error_code ec;
    fs::path full = fs::absolute(Utf8Path(file), ec);
    const std::string shown = ec ? file : PathUtf8(full.lexically_normal());
    if (!fs::exists(full, ec))
        return "The journal " + shown + " does not exist (create an empty file there)";
    try {
        SQLite::Database probe(file, readOnly ? SQLite::OPEN_READONLY : SQLite::OPEN_READWRITE);
    } catch (const std::exception &e) {
        return "The journal " + shown + " cannot be opened: " + e.what();
    }
    return {};
}

// What a VORLAN request of the test page failed with, in the operator's words: a transport failure
// in plain words naming the server, an error status with "HTTP" and the status, else the message.
std::string RequestFailureText(const std::exception &e, const TdmGetVorlanRequest &vorlan) {
    if (const auto *transport = dynamic_cast<const http::TransportError *>(&e))
        return plainerrors::TransportText(
            *transport, plainerrors::WhereOf(TAPIRegistry::GetString(AppConfFolder, catalogue::E_api_url)));
    if (vorlan.LastStatus() >= 300)
        return syncrun::VorlanAnswerText(vorlan.LastStatus(), vorlan.LastBody());
    return e.what();
}

// A stored secret that does not unscramble: the field shows empty with the reason (as its prompt
// and tip) and nothing is stored until the operator types a new one; `prompt` comes back once the
// field holds a readable secret.
void MarkDamagedSecret(QLineEdit *edit, const char *name, const char *prompt, bool damaged) {
    // The "secretDamaged" property remembers the state between calls. The prompt and tip are put
    // back only when the field was marked before, so a field that was never damaged keeps the tip
    // it has. A property not yet set reads as false.
    if (damaged) {
        const QString why = Q(DamagedSecretText(name));
        edit->setPlaceholderText(why);
        edit->setToolTip(why);
    } else if (edit->property("secretDamaged").toBool()) {
        edit->setPlaceholderText(QString::fromLatin1(prompt));
        edit->setToolTip(QString());
    }
    edit->setProperty("secretDamaged", damaged);
}

QToolButton *NewIcon(QWidget *parent, const QString &name, TIconKind kind, const QString &tip) {
    auto *b = new QToolButton(parent);
    b->setObjectName(name);
    b->setIcon(PaintedIcon(kind));
    b->setIconSize(QSize(22, 22));
    b->setAutoRaise(true);
    b->setToolTip(tip);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

} // namespace

const QString TFMain::kUpdateConfirmation =
    QStringLiteral("Update all Employees could take a long time (normally the service do it)\r\n"
                   "\u00BFSure you want to do it?");

// The platform's form of the current folder: the journal is the file "bbdd.db3" there.
const std::string TFMain::kManualRunFolder = "./";

const std::vector<TFMain::TParamField> &TFMain::ParamFields() {
    static const std::vector<TParamField> fields = [] {
        const std::pair<const char *, const char *> rows[] = {
            {catalogue::E_user_group, ""},
            {catalogue::protected_users, "user ids apart by commas or blanks"},
            {catalogue::E_api_url, ""},
            {catalogue::E_api_suburl_employees, ""},
            {catalogue::E_api_suburl_recalculate_dni, ""},
            {catalogue::E_api_version, ""},
            {catalogue::E_Ocp_Apim_Subscription_Key, ""},
            {catalogue::E_TenantId, ""},
            {catalogue::E_userId, ""},
            {catalogue::E_userPassword, ""},
            {catalogue::E_uniqueID, ""},
            {catalogue::E_num_center, "empty = All Centers"},
            {catalogue::E_inc_cut_date, "empty = no increment"},
        };
        std::vector<TParamField> out;
        for (const auto &[name, prompt] : rows) {
            const catalogue::TSetting &s = catalogue::Get(name);
            out.push_back(
                {s.name, s.caption, catalogue::IsSecret(s.name), catalogue::MaxDigits(s.name), prompt});
        }
        return out;
    }();
    return fields;
}

TFMain::TFMain(TSettingsModules modules, TFrameHooks hooks, QWidget *parent)
    : QWidget(parent), modules_(modules) {
    setObjectName(QStringLiteral("FMain"));
    setWindowIcon(PaintedIcon(TIconKind::App));
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(8, 8, 8, 8);
    TC = new QStackedWidget(this);
    TC->setObjectName(QStringLiteral("TC"));
    root->addWidget(TC);

    TI_config = new QWidget();
    TI_config->setObjectName(QStringLiteral("TI_config"));
    auto *configLayout = new QVBoxLayout(TI_config);
    configLayout->setContentsMargins(0, 0, 0, 0);
    FAppConfig = new TFAppConfig(TI_config);
    FAppConfig->SetHooks(std::move(hooks));
    configLayout->addWidget(FAppConfig);
    connect(FAppConfig->Btn_AccesAplicacio, &QPushButton::clicked, this,
            [this] { errorreport::Guarded([this] { FAppConfigBtn_AccesAplicacioClick(); }); });
    TC->addWidget(TI_config);

    testTask_ = new TBackgroundTask(this);
    // Requests in progress are given up when the window closes (the manual update stops there).
    modules_.dmGetVorlanRequest.SetStopFlag(&closing_);
    modules_.DM_BS2API.SetStopFlag(&closing_);
    BuildParametersPage();
    BuildTestPage();

    FormCreate();
}

TFMain::~TFMain() {
    // The test's thread uses the application-wide modules, which outlive this window and its flag.
    closing_ = true;
    testTask_->Join();
    modules_.dmGetVorlanRequest.SetStopFlag(&ProcessStopFlag);
    modules_.DM_BS2API.SetStopFlag(&ProcessStopFlag);
}

bool TFMain::Stopped() const {
    return FAppConfig->ProgramStopped();
}

// The returned label carries a layout of its own. The stretch comes first, so icons that a page
// adds afterwards gather at the right end, over the label, while the text stays centred.
QLabel *TFMain::NewHeading(QWidget *parent, const QString &name, const QString &text) {
    auto *h = new QLabel(text, parent);
    h->setObjectName(name);
    h->setAlignment(Qt::AlignCenter);
    h->setMinimumHeight(34);
    QFont f = h->font();
    f.setBold(true);
    f.setPointSizeF(f.pointSizeF() + 1.5);
    h->setFont(f);
    QPalette p = h->palette();
    p.setColor(QPalette::WindowText, kHeadingRed);
    h->setPalette(p);
    auto *icons = new QHBoxLayout(h);
    icons->setContentsMargins(0, 0, 0, 0);
    icons->setSpacing(2);
    icons->addStretch(1);
    return h;
}

void TFMain::BuildParametersPage() {
    TI_aplicacio = new QWidget();
    TI_aplicacio->setObjectName(QStringLiteral("TI_aplicacio"));
    auto *page = new QVBoxLayout(TI_aplicacio);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(6);

    L_aplicacio_header = NewHeading(TI_aplicacio, QStringLiteral("L_aplicacio_header"), QString());
    imgConfig =
        NewIcon(L_aplicacio_header, QStringLiteral("imgConfig"), TIconKind::Config, tr("Configuration"));
    imgTest = NewIcon(L_aplicacio_header, QStringLiteral("imgTest"), TIconKind::Test, tr("Test API"));
    L_aplicacio_header->layout()->addWidget(imgConfig);
    L_aplicacio_header->layout()->addWidget(imgTest);
    connect(imgConfig, &QToolButton::clicked, this,
            [this] { errorreport::Guarded([this] { imgConfigClick(); }); });
    connect(imgTest, &QToolButton::clicked, this,
            [this] { errorreport::Guarded([this] { imgTestClick(); }); });
    page->addWidget(L_aplicacio_header);

    L_bs2 = SectionLabel(TI_aplicacio, QStringLiteral("L_bs2"), QStringLiteral("Biostar2 parameters"));
    R_bs2 = GroupFrame(TI_aplicacio, QStringLiteral("R_bs2"));
    L_vorlan_api =
        SectionLabel(TI_aplicacio, QStringLiteral("L_vorlan_api"), QStringLiteral("VORLAN API parameters"));
    R_vorlan_api = GroupFrame(TI_aplicacio, QStringLiteral("R_vorlan_api"));
    TMnemonics mnemonics; // of this page
    auto *bs2Form = ParameterForm(R_bs2);
    auto *vorlanForm = ParameterForm(R_vorlan_api);

    std::vector<QLineEdit *> digitFields;
    for (const TParamField &field : ParamFields()) {
        const QString name = QString::fromLatin1(field.name);
        QLineEdit *edit = nullptr;
        if (field.digitsMaxLength >= 0) {
            auto *numeric = new TEditNumeric();
            numeric->SetMaxLength(field.digitsMaxLength);
            edit = numeric;
        } else {
            edit = new QLineEdit();
        }
        edit->setObjectName(name);
        edit->setPlaceholderText(QString::fromLatin1(field.prompt));
        edit->setProperty("masked", field.masked);
        if (field.masked) {
            edit->setEchoMode(QLineEdit::Password);
            auto *show = new TPasswordShowButton(edit);
            show->setObjectName(name + QStringLiteral("_show"));
            connect(show, &QAbstractButton::clicked, this,
                    [this, show] { FAppConfig->Btn_password_showClick(show); });
        }
        connect(edit, &QLineEdit::textChanged, this, [this, edit](const QString &text) {
            errorreport::Guarded([&] { EditChangeTracking(edit, text); });
        });
        SetHelp(edit, SettingTip(catalogue::Get(field.name), true));
        auto *caption = new QLabel(QString::fromLatin1(field.caption));
        mnemonics.Caption(caption, edit);
        caption->setMinimumWidth(170);
        QWidget *row = edit;
        if (field.digitsMaxLength >= 0) {
            // Room for its prompt, not the page's width (widened to the widest such prompt below).
            digitFields.push_back(edit);
            auto *line = new QHBoxLayout();
            line->addWidget(edit);
            line->addStretch(1);
            row = WithProblemLine(edit, line);
        } else if (field.masked) {
            row = WithProblemLine(edit); // says why a secret is not stored
        }
        const bool bs2Parameter = name == QLatin1String(catalogue::E_user_group) ||
                                  name == QLatin1String(catalogue::protected_users);
        (bs2Parameter ? bs2Form : vorlanForm)->addRow(caption, row);
    }

    int digitsWidth = 110;
    for (QLineEdit *edit : digitFields)
        digitsWidth = qMax(digitsWidth, edit->fontMetrics().horizontalAdvance(edit->placeholderText()) + 24);
    for (QLineEdit *edit : digitFields)
        edit->setFixedWidth(digitsWidth);

    // Below the heading the sections scroll, so the page fits a low window.
    auto *scroll = new QScrollArea(TI_aplicacio);
    scroll->setObjectName(QStringLiteral("SB_aplicacio"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFocusPolicy(Qt::NoFocus);
    auto *body = new QWidget();
    body->setObjectName(QStringLiteral("SB_aplicacio_content"));
    auto *sections = new QVBoxLayout(body);
    sections->setContentsMargins(0, 0, 0, 0);
    sections->setSpacing(6);
    sections->addWidget(L_bs2);
    sections->addWidget(R_bs2);
    sections->addSpacing(4);
    sections->addWidget(L_vorlan_api);
    sections->addWidget(R_vorlan_api);
    FRunParameters = new TRunParameters(body, sections, mnemonics);
    sections->addStretch(1);
    scroll->setWidget(body);
    scroll->viewport()->setAutoFillBackground(false);
    body->setAutoFillBackground(false);
    page->addWidget(scroll, 1);
    TC->addWidget(TI_aplicacio);
}

void TFMain::BuildTestPage() {
    TI_test = new QWidget();
    TI_test->setObjectName(QStringLiteral("TI_test"));
    auto *page = new QVBoxLayout(TI_test);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(6);

    L_test_header = NewHeading(TI_test, QStringLiteral("L_test_header"), QStringLiteral("Test API"));
    imgAplicacio = NewIcon(L_test_header, QStringLiteral("imgAplicacio"), TIconKind::Parameters,
                           tr("Application parameters"));
    L_test_header->layout()->addWidget(imgAplicacio);
    connect(imgAplicacio, &QToolButton::clicked, this,
            [this] { errorreport::Guarded([this] { imgAplicacioClick(); }); });
    page->addWidget(L_test_header);

    R_test_factorial = new QFrame(TI_test);
    R_test_factorial->setObjectName(QStringLiteral("R_test_factorial"));
    auto *row = new TFlowLayout(R_test_factorial, 4);
    Label1 = new QLabel(QStringLiteral("VORLAN"), R_test_factorial);
    Label1->setObjectName(QStringLiteral("Label1"));
    QFont bold = Label1->font();
    bold.setBold(true);
    Label1->setFont(bold);
    auto newButton = [this, mnemonics = std::make_shared<TMnemonics>()](const QString &name,
                                                                        const QString &text) {
        auto *b = new QPushButton(mnemonics->Mark(text), R_test_factorial);
        b->setObjectName(name);
        b->setStyleSheet(QStringLiteral("QPushButton { padding: 3px 6px; }"));
        return b;
    };
    Btn_test_post_employees =
        newButton(QStringLiteral("Btn_test_post_employees"), QStringLiteral("Get Employees"));
    Btn_test_update_employees =
        newButton(QStringLiteral("Btn_test_update_employees"), QStringLiteral("Update Employees"));
    Btn_test_plan = newButton(QStringLiteral("Btn_test_plan"), QStringLiteral("Plan"));
    Btn_test_plan->setToolTip(QStringLiteral("What a refresh cycle started now would do (changes nothing)"));
    E_test_center = new TEditNumeric(R_test_factorial);
    E_test_center->setObjectName(QStringLiteral("E_test_center"));
    E_test_center->setPlaceholderText(QStringLiteral("center"));
    E_test_center->setFixedWidth(52);
    Btn_refresh_employe_state =
        newButton(QStringLiteral("Btn_refresh_employe_state"), QStringLiteral("Refresh  Employe State"));
    E_test_nif = new QLineEdit(R_test_factorial);
    E_test_nif->setObjectName(QStringLiteral("E_test_nif"));
    E_test_nif->setPlaceholderText(QStringLiteral("NIF / NIE"));
    E_test_nif->setFixedWidth(90);
    Btn_test_clear = newButton(QStringLiteral("Btn_test_clear"), QStringLiteral("Clear"));
    Btn_test_cancel = newButton(QStringLiteral("Btn_test_cancel"), QStringLiteral("Cancel"));
    Btn_test_cancel->hide();
    AIndicator_test = new TActivityIndicator(R_test_factorial);
    AIndicator_test->setObjectName(QStringLiteral("AIndicator_test"));
    AIndicator_test->setFixedSize(22, 22);
    AIndicator_test->hide();
    row->addWidget(Label1);
    row->addWidget(Btn_test_post_employees);
    row->addWidget(Btn_test_update_employees);
    row->addWidget(Btn_test_plan);
    row->addWidget(E_test_center);
    row->addWidget(Btn_refresh_employe_state);
    row->addWidget(E_test_nif);
    row->addWidget(AIndicator_test);
    row->addWidget(Btn_test_cancel);
    row->addWidget(Btn_test_clear); // at the right end
    connect(Btn_test_post_employees, &QPushButton::clicked, this,
            [this] { errorreport::Guarded([this] { Btn_test_post_employeesClick(); }); });
    connect(Btn_test_update_employees, &QPushButton::clicked, this,
            [this] { errorreport::Guarded([this] { Btn_test_update_employeesClick(); }); });
    connect(Btn_test_plan, &QPushButton::clicked, this,
            [this] { errorreport::Guarded([this] { Btn_test_planClick(); }); });
    connect(Btn_refresh_employe_state, &QPushButton::clicked, this,
            [this] { errorreport::Guarded([this] { Btn_refresh_employe_stateClick(); }); });
    connect(Btn_test_clear, &QPushButton::clicked, this,
            [this] { errorreport::Guarded([this] { Btn_test_clearClick(); }); });
    connect(Btn_test_cancel, &QPushButton::clicked, this,
            [this] { errorreport::Guarded([this] { Btn_test_cancelClick(); }); });
    // Enter in a field runs the request it feeds.
    connect(E_test_center, &QLineEdit::returnPressed, this, [this] {
        if (!TestRunning())
            errorreport::Guarded([this] { Btn_test_post_employeesClick(); });
    });
    connect(E_test_nif, &QLineEdit::returnPressed, this, [this] {
        if (!TestRunning())
            errorreport::Guarded([this] { Btn_refresh_employe_stateClick(); });
    });
    page->addWidget(R_test_factorial);

    S_test_output = new QStackedWidget(TI_test);
    S_test_output->setObjectName(QStringLiteral("S_test_output"));
    M_test = new QPlainTextEdit();
    M_test->setObjectName(QStringLiteral("M_test"));
    M_test->setReadOnly(true);
    M_test->setLineWrapMode(QPlainTextEdit::NoWrap);
    M_test->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    P_test_plan = new TPlanView();
    S_test_output->addWidget(M_test);
    S_test_output->addWidget(P_test_plan);
    page->addWidget(S_test_output, 1);
    TC->addWidget(TI_test);
}

// Sets the identity, starts the configuration part, then fills in first values and the periodic
// job. The order counts: if the program is stopped during the configuration's start, the method
// returns before it has stored or added anything of its own.
void TFMain::FormCreate() {
    InitAppIdentity("VORLAN", "VORLAN Access To Biostar 2", "V.1.0.0",
                    ">> Parameters VORLAN Access Service >>", TProgramKind::Settings);
    L_aplicacio_header->setText(QStringLiteral("VORLAN SERVICE"));
    if (FAppConfig->Inicialitzar(this, true, kClientWidth, kClientHeight))
        FAppConfig->VisualitzarSettings(true, false);
    if (FAppConfig->ProgramStopped())
        return;
    TC->setCurrentWidget(TI_config);
    // Only values that are empty get a first text, so what the operator entered is not
    // overwritten. This runs at every start, not just the first: a URL that was cleared and left
    // empty has its first text again next time.
    errorreport::Guarded([] {
        const std::pair<const char *, const char *> defaults[] = {
            {catalogue::E_user_group, catalogue::FirstStartText(catalogue::E_user_group)},
            {catalogue::E_api_url, catalogue::FirstStartText(catalogue::E_api_url)},
            {catalogue::E_api_suburl_employees, catalogue::FirstStartText(catalogue::E_api_suburl_employees)},
            {catalogue::E_api_suburl_recalculate_dni,
             catalogue::FirstStartText(catalogue::E_api_suburl_recalculate_dni)},
            {catalogue::E_api_version, catalogue::FirstStartText(catalogue::E_api_version)},
        };
        for (const auto &[name, value] : defaults)
            if (TAPIRegistry::GetString(AppConfFolder, name).empty())
                TAPIRegistry::SetString(AppConfFolder, name, value);
    });
    // Guarded apart from the defaults, so a failure there does not keep the job from being added.
    // The number is split into whole sixties and the rest: 90 would be passed as 1 and 30.
    errorreport::Guarded([this] {
        FAppConfig->TimerPeriodically_Afegir(QString::fromLatin1(catalogue::RefreshJobName),
                                             QString::fromLatin1(catalogue::RefreshJobDescription),
                                             catalogue::RefreshDefaultRepetitions / 60,
                                             catalogue::RefreshDefaultRepetitions % 60);
    });
}

void TFMain::closeEvent(QCloseEvent *event) {
    // Values a rule refused are not lost in silence: the operator decides first.
    if (!closed_ && !discarded_ && !UnstoredParameters().isEmpty()) {
        event->ignore();
        LeaveParameters([this] {
            discarded_ = true;
            close();
        });
        return;
    }
    FormClose();
    QWidget::closeEvent(event);
}

void TFMain::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    // The operator's first keystrokes are the password (while the start-up test still runs, its
    // end puts the focus there).
    if (!shown_) {
        // A show event comes again whenever the window is shown after being hidden. The flag
        // limits the focus change to the first one, so later the focus stays where the operator
        // had it.
        shown_ = true;
        if (FAppConfig->E_bs2_password->isEnabled() && !FAppConfig->E_bs2_password->isHidden())
            FAppConfig->E_bs2_password->setFocus();
    }
}

void TFMain::FormClose() {
    if (closed_ || FAppConfig->ProgramStopped())
        return;
    closed_ = true;
    // Running work ends first (a manual update at its next stop point, a request within its
    // time-out); the window is gone meanwhile, so nothing waits in front of the operator.
    if (testTask_->Busy() || FAppConfig->LoginTestRunning())
        hide();
    errorreport::Guarded([this] { FRunParameters->CommitPending(); });
    closing_ = true;
    testTask_->Join();
    errorreport::Guarded([this] { FAppConfig->Tancar(this); });
}

void TFMain::FAppConfigBtn_AccesAplicacioClick() {
    CarregarParametres();
}

void TFMain::CarregarParametres() {
    LoadParameterFields();
    TC->setCurrentWidget(TI_aplicacio);
}

void TFMain::LoadParameterFields() {
    TAPIRegistry reg(AppConfFolder, true);
    for (const TParamField &field : ParamFields()) {
        auto *edit = TI_aplicacio->findChild<QLineEdit *>(QString::fromLatin1(field.name));
        std::string value = reg.ReadString(field.name);
        if (field.masked) {
            const auto plain = TryUnscrambleStored(value);
            MarkDamagedSecret(edit, field.name, field.prompt, !plain);
            if (!plain) {
                // Shown empty without storing anything: the marker is never stored again.
                const QSignalBlocker quiet(edit);
                edit->clear();
                continue;
            }
            value = *plain;
        }
        // A different text is a change: the field stores it back, in its constrained form.
        edit->setText(Q(value));
    }
    reg.CloseKey();
    FRunParameters->Load();
}

QStringList TFMain::UnstoredParameters() const {
    QStringList lines;
    for (const TParamField &field : ParamFields()) {
        const auto *edit = TI_aplicacio->findChild<QLineEdit *>(QString::fromLatin1(field.name));
        if (edit->property("secretRefused").toBool())
            lines << QString::fromLatin1(field.caption) + QStringLiteral(": ") +
                         TFAppConfig::kSecretRefusedText;
    }
    return lines + FRunParameters->Unstored();
}

void TFMain::LeaveParameters(std::function<void()> leave) {
    if (leaveQuestion_ != nullptr)
        return; // already asked
    FRunParameters->CommitPending();
    const QStringList unstored = UnstoredParameters();
    if (unstored.isEmpty()) {
        leave();
        return;
    }
    auto *box =
        new QMessageBox(QMessageBox::Warning, AppWindowTitle(),
                        QStringLiteral("These values are not stored, since their rules refuse them:\n\n") +
                            unstored.join(QLatin1Char('\n')) +
                            QStringLiteral("\n\nKeep editing to correct them, or discard them to keep "
                                           "the stored values."),
                        QMessageBox::NoButton, this);
    box->setObjectName(QStringLiteral("ConfirmDiscardRefused"));
    QPushButton *keep = box->addButton(QStringLiteral("Keep editing"), QMessageBox::RejectRole);
    box->addButton(QStringLiteral("Discard"), QMessageBox::DestructiveRole);
    box->setDefaultButton(keep);
    box->setEscapeButton(keep);
    box->setAttribute(Qt::WA_DeleteOnClose);
    leaveQuestion_ = box;
    connect(box, &QMessageBox::finished, this, [this, box, keep, leave = std::move(leave)](int) {
        leaveQuestion_ = nullptr; // answered; the box goes later
        errorreport::Guarded([&] {
            if (box->clickedButton() != nullptr && box->clickedButton() != keep) {
                LoadParameterFields(); // the stored values again
                leave();
                return;
            }
            TC->setCurrentWidget(TI_aplicacio);
            QWidget *first = FRunParameters->FirstUnstored();
            for (const TParamField &field : ParamFields()) {
                auto *edit = TI_aplicacio->findChild<QLineEdit *>(QString::fromLatin1(field.name));
                if (edit->property("secretRefused").toBool()) {
                    first = edit;
                    break;
                }
            }
            if (first != nullptr) {
                if (auto *scroll = TI_aplicacio->findChild<QScrollArea *>(QStringLiteral("SB_aplicacio")))
                    scroll->ensureWidgetVisible(first);
                first->setFocus();
            }
        });
    });
    box->open();
}

void TFMain::EditChangeTracking(QLineEdit *edit, const QString &text) {
    // A digits-only field that corrected the text has already reported the corrected one.
    if (text != edit->text())
        return;
    const std::string name = S(edit->objectName());
    std::string value = S(text);
    // Scrambled whether the field is masked or shown at the moment.
    if (edit->property("masked").toBool()) {
        if (edit->property("secretDamaged").toBool())
            for (const TParamField &field : ParamFields())
                if (name == field.name)
                    MarkDamagedSecret(edit, field.name, field.prompt, false);
        const bool storable = TCrypt::CanEncode(value);
        TFAppConfig::MarkSecretRefused(edit, !storable);
        if (!storable)
            return;
        value = ScrambleForStore(value);
    }
    TAPIRegistry::SetString(AppConfFolder, name, value);
}

void TFMain::imgConfigClick() {
    LeaveParameters([this] {
        FAppConfig->VisualitzarSettings(true, false);
        // The page is locked again: the password must be typed again to open it.
        FAppConfig->E_bs2_password->clear();
        TC->setCurrentWidget(TI_config);
        FAppConfig->E_bs2_password->setFocus();
    });
}

// Returns to the fields as they were left, without loading them again as CarregarParametres does.
void TFMain::imgAplicacioClick() {
    TC->setCurrentWidget(TI_aplicacio);
}

void TFMain::imgTestClick() {
    LeaveParameters([this] { TC->setCurrentWidget(TI_test); });
}

void TFMain::TestLog(const std::string &_missatge) {
    QString line = Q(_missatge);
    // The pair must be replaced before the single character. The other way round, "a\r\nb" would
    // become "a\n\nb" and show an empty line.
    line.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    line.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    M_test->appendPlainText(line);
}

bool TFMain::TestRunning() const {
    return testTask_->Busy();
}

// Called from within the running update, as its stopRequested function, to learn whether Cancel
// was pressed.
bool TFMain::UpdateStopRequested() const {
    return testTask_->StopRequested();
}

// The line is captured by value because the job's own string may be gone by the time the posted
// function runs.
void TFMain::PostLine(const TBackgroundTask::TContext &context, const QString &line) {
    context.Post([this, line] { M_test->appendPlainText(line); });
}

// The icon that leads back to the parameters is disabled too, so the operator stays on the test
// page until the job ends. Cancel is enabled here each time because Btn_test_cancelClick disables
// it after one press.
void TFMain::SetTestBusy(bool busy, bool cancellable) {
    for (QWidget *w : std::initializer_list<QWidget *>{
             Btn_test_post_employees, Btn_test_update_employees, Btn_test_plan, E_test_center,
             Btn_refresh_employe_state, E_test_nif, Btn_test_clear, imgAplicacio})
        w->setEnabled(!busy);
    AIndicator_test->setVisible(busy);
    AIndicator_test->SetAnimate(busy);
    Btn_test_cancel->setVisible(busy && cancellable);
    Btn_test_cancel->setEnabled(busy && cancellable);
}

// A call made while a job runs is dropped, not queued. Otherwise the controls are disabled before
// the job starts and enabled by the second function given to Start, which also restores the focus
// that a disabled widget loses.
void TFMain::StartTest(bool cancellable, TBackgroundTask::TJob job) {
    if (testTask_->Busy())
        return;
    // Where the operator was, to come back to once the controls are enabled again.
    QPointer<QWidget> focused = QApplication::focusWidget();
    SetTestBusy(true, cancellable);
    testTask_->Start(std::move(job), [this, focused] {
        SetTestBusy(false, false);
        // The QPointer turns null if the widget was destroyed meanwhile. A hidden or disabled
        // widget is passed over as well.
        if (focused != nullptr && focused->isEnabled() && focused->isVisible())
            focused->setFocus();
    });
}

void TFMain::ShowTestLines() {
    S_test_output->setCurrentWidget(M_test);
}

void TFMain::ShowJsonRequest(const char *errorPrefix, const char *noValue,
                             std::function<const json::Value *()> request) {
    if (!TestRunning())
        ShowTestLines();
    StartTest(false, [this, errorPrefix, noValue,
                      request = std::move(request)](const TBackgroundTask::TContext &context) {
        QString text;
        TdmGetVorlanRequest &vorlan = modules_.dmGetVorlanRequest;
        try {
            const json::Value *value = request();
            // An error status is no answer to show as one, even with a JSON body.
            if (vorlan.LastStatus() >= 300)
                throw AppError(syncrun::VorlanAnswerText(vorlan.LastStatus(), vorlan.LastBody()));
            if (value == nullptr)
                throw AppError(noValue);
            text = Q(json::ToPrettyText(*value, 4));
        } catch (const std::exception &e) {
            text = QString::fromLatin1(errorPrefix) + Q(RequestFailureText(e, vorlan));
        }
        PostLine(context, text);
    });
}

void TFMain::Btn_test_post_employeesClick() {
    // Read here and not in the job, which must not touch widgets; the job gets its own copy.
    const std::string center = S(E_test_center->text());
    ShowJsonRequest("VORLAN -> getEmployees ERROR:", kNoEmployeesValue,
                    [this, center] { return modules_.dmGetVorlanRequest.getEmployees(center); });
}

void TFMain::Btn_test_update_employeesClick() {
    if (TestRunning())
        return;
    auto *box = new QMessageBox(QMessageBox::Question, AppWindowTitle(), kUpdateConfirmation,
                                QMessageBox::Yes | QMessageBox::No, this);
    box->setObjectName(QStringLiteral("ConfirmUpdateEmployees"));
    // Enter and Escape both mean No, so the update starts only on a deliberate Yes.
    box->setDefaultButton(QMessageBox::No);
    box->setEscapeButton(QMessageBox::No);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The answer arrives here; anything other than Yes does nothing.
    connect(box, &QMessageBox::finished, this, [this, box](int) {
        if (box->clickedButton() == box->button(QMessageBox::Yes))
            errorreport::Guarded([this] { UpdateEmployeesConfirmed(); });
    });
    // open returns at once, unlike exec, and the answer comes later through the finished signal.
    // The box therefore lives on the heap and deletes itself on closing, and
    // UpdateEmployeesConfirmed tests again whether a job is running.
    box->open();
}

void TFMain::UpdateEmployeesConfirmed() {
    const std::string center = S(E_test_center->text());
    if (!TestRunning())
        ShowTestLines();
    StartTest(true, [this, center](const TBackgroundTask::TContext &context) {
        try {
            if (const std::string problem = JournalProblem(kManualRunFolder); !problem.empty())
                throw AppError(problem);
            syncrun::TCycleRequest request;
            request.center = center;
            request.journalFolder = kManualRunFolder;
            request.fetchErrorPrefix = "VORLAN -> updateEmployees ERROR:";
            request.stoppedBeforeRunLine = "VORLAN -> updateEmployees CANCELLED: nothing was changed";
            // "Cancel" stops the run between two employees, as the service's stop request does.
            request.run.stopRequested = [this] { return UpdateStopRequested(); };
            std::string last; // the run's last line
            const std::string failedLine = request.fetchErrorPrefix;
            const syncrun::TRunOutcome outcome = syncrun::RunRefreshCycle(
                modules_.dmGetVorlanRequest, modules_.DM_BS2API, modules_.dmLastVorlanQuery,
                std::move(request), [this, &context, &last](const std::string &m) {
                    last = m;
                    context.Post([this, m] { TestLog(m); });
                });
            // A run that failed with the line it ended on has said it all: one line for one cause.
            if (outcome.state != syncrun::TRunState::Failed || outcome.message.empty() ||
                last != failedLine + outcome.message)
                PostLine(context, Q(syncrun::OutcomeLine(kUpdateOutcome, outcome, {})));
        } catch (const std::exception &e) {
            // The cycle never began (its journal cannot be opened): that line is its outcome.
            PostLine(context,
                     QStringLiteral("VORLAN -> updateEmployees ERROR:") + QString::fromUtf8(e.what()));
        }
    });
}

void TFMain::Btn_test_cancelClick() {
    // This only asks: the job goes on until it next looks at UpdateStopRequested. The button is
    // disabled at once to show that the request was taken.
    testTask_->RequestStop();
    Btn_test_cancel->setEnabled(false);
}

void TFMain::Btn_refresh_employe_stateClick() {
    const std::string center = S(E_test_center->text());
    const std::string nif = S(E_test_nif->text());
    // The center and the NIF are copied into the request, so later changes to the fields cannot
    // reach it.
    ShowJsonRequest("VORLAN -> refreshEmpleyeState ERROR:", kNoStateValue, [this, center, nif] {
        return modules_.dmGetVorlanRequest.refreshEmployeState(center, nif);
    });
}

// Clears both views and returns to the lines, even when a plan was on display.
void TFMain::Btn_test_clearClick() {
    if (TestRunning())
        return;
    M_test->clear();
    P_test_plan->Clear();
    ShowTestLines();
}

// Unlike the other tests, this one leaves the current view in place at the start. The plan view
// comes to the front only when a plan is ready, and the lines only when an error has to be read.
void TFMain::Btn_test_planClick() {
    if (TestRunning())
        return;
    // The service's journal: the plan tells what the service's next cycle would do.
    const std::string folder = FAppConfig->ServiceDataFolder();
    StartTest(false, [this, folder](const TBackgroundTask::TContext &context) {
        try {
            // Read access is enough for the plan, while the manual update asks for write access to
            // its journal.
            if (const std::string problem = JournalProblem(folder, true); !problem.empty())
                throw AppError(problem);
            // The list is fetched and used inside the same job; the call below turns it into a
            // plan before anything is posted.
            const json::Value *employees = syncrun::FetchListOrFail(modules_.dmGetVorlanRequest);
            TVorlanToBS2 sync(modules_.DM_BS2API, modules_.dmLastVorlanQuery);
            // The shared pointer keeps the plan alive after the job's locals are gone, and copying
            // the posted function copies the pointer, not the plan.
            auto plan = std::make_shared<const syncrun::TPlan>(sync.Plan(employees, folder));
            const std::string journal = folder + TdmLastVorlanQuery::FileName;
            // Filling the view and bringing it forward happen in one posted function, so an old
            // plan is not shown in between.
            context.Post([this, plan, journal] {
                P_test_plan->Show(*plan, journal);
                S_test_output->setCurrentWidget(P_test_plan);
            });
        } catch (const std::exception &e) {
            PostLine(context, QStringLiteral("VORLAN -> plan ERROR:") + QString::fromUtf8(e.what()));
            // An earlier plan may be in front, which would hide the error line just posted.
            context.Post([this] { ShowTestLines(); });
        }
    });
}
