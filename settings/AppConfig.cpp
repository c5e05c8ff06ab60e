#include "settings/AppConfig.h"

#include "Generics/APIRegistry.h"
#include "Generics/AppError.h"
#include "Generics/AppServiceMin.h"
#include "Generics/Bs2Connection.h"
#include "Generics/Crypt.h"
#include "Generics/ExePath.h"
#include "Generics/LocalIP.h"
#include "Generics/Parameters.h"
#include "Generics/ServiceManager.h"
#include "Generics/SettingsCatalogue.h"
#include "Generics/SettingsFile.h"
#include "bs2_api/BS2_API.h"
#include "settings/ActivityIndicator.h"
#include "settings/AppTitle.h"
#include "settings/BackgroundTask.h"
#include "settings/ErrorReport.h"
#include "settings/Icons.h"
#include "settings/PasswordShowButton.h"
#include "settings/ServiceControl.h"
#include "settings/SettingsWidgets.h"
#include "settings/SyncStatus.h"
#include "settings/WindowPlacement.h"
#include "sync/StatusFile.h"

#include <QApplication>
#include <QButtonGroup>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

#include <cstdlib>

namespace {

const QColor kHeaderGreen = QColor::fromRgba(0xFF008000);
const QColor kHeaderRed = QColor::fromRgba(0xFFFF0000);

QString Q(const std::string &s) {
    return QString::fromStdString(s);
}
std::string S(const QString &s) {
    return s.toStdString();
}

// A failed read becomes an empty optional, so each caller picks its own fallback. Handlers are
// tried in order, so the one for a damaged store stands ahead of the general one; its exception
// travels on to Inicialitzar, which reports it and stops the program.
std::optional<int32_t> TryReadInteger(TAPIRegistry &reg, const char *name) {
    try {
        return reg.ReadInteger(name);
    } catch (const settingsfile::DamagedError &) {
        throw; // a damaged store is no missing value
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

QLabel *NewLabel(const QString &name, const QString &text, QWidget *parent) {
    auto *l = new QLabel(text, parent);
    l->setObjectName(name);
    return l;
}

QLineEdit *NewEdit(const QString &name, QWidget *parent) {
    auto *e = new QLineEdit(parent);
    e->setObjectName(name);
    return e;
}

} // namespace

const QString TFAppConfig::kSecretRefusedText =
    QStringLiteral("Not stored: a secret may only hold characters up to U+00FF (Latin-1).");

TFAppConfig::TFAppConfig(QWidget *parent) : QWidget(parent) {
    setObjectName(QStringLiteral("FAppConfig"));
    loginTask_ = new TBackgroundTask(this);
    serviceRead_ = new TBackgroundTask(this);
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(6);
    // Built top to bottom, so that the focus moves through the controls in that order.
    root->addWidget(BuildBs2Panel());
    root->addWidget(BuildComponentsList(), 1);
    root->addWidget(BuildServicePanel());
    root->addWidget(BuildAccessPanel());
    // Takes the free height only while the settings list is hidden (the gate), so the connection
    // panel stays at the top instead of spreading its rows over the window.
    root->addStretch(0);
}

// The BioStar 2 connection panel: heading, protocol, address and port, login, CA file, test.
QFrame *TFAppConfig::BuildBs2Panel() {
    P_bs2_api = new QFrame(this);
    P_bs2_api->setObjectName(QStringLiteral("P_bs2_api"));
    P_bs2_api->setProperty("tag", 0);
    auto *bs2 = new QVBoxLayout(P_bs2_api);
    bs2->setContentsMargins(10, 0, 10, 8);
    bs2->setSpacing(6);
    BuildBs2Heading(bs2);
    BuildBs2Protocol();
    BuildBs2Fields();
    BuildBs2Buttons();
    SetBs2HelpAndMnemonics();
    bs2->addLayout(Bs2Grid());
    return P_bs2_api;
}

// The heading, green or red with the last test's outcome, and the cause of a failed test.
void TFAppConfig::BuildBs2Heading(QVBoxLayout *bs2) {
    L_bs2_api_header =
        NewLabel(QStringLiteral("L_bs2_api_header"), QStringLiteral("BIOSTAR2 API COMMUNICATION"), P_bs2_api);
    L_bs2_api_header->setAlignment(Qt::AlignCenter);
    L_bs2_api_header->setMinimumHeight(30);
    QFont headerFont = L_bs2_api_header->font();
    headerFont.setBold(true);
    headerFont.setPointSizeF(headerFont.pointSizeF() + 1.5);
    L_bs2_api_header->setFont(headerFont);
    SetHeader(false);
    L_bs2_api_header->setText(QStringLiteral("BIOSTAR2 API COMMUNICATION"));
    bs2->addWidget(L_bs2_api_header);
    L_bs2_api_cause = NewLabel(QStringLiteral("L_bs2_api_cause"), QString(), P_bs2_api);
    L_bs2_api_cause->setAlignment(Qt::AlignCenter);
    L_bs2_api_cause->setWordWrap(true); // the whole sentence, its advice included
    L_bs2_api_cause->setTextFormat(Qt::PlainText);
    L_bs2_api_cause->setTextInteractionFlags(Qt::TextSelectableByMouse);
    L_bs2_api_cause->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    QPalette causePalette = L_bs2_api_cause->palette();
    causePalette.setColor(QPalette::WindowText, kHeaderRed);
    L_bs2_api_cause->setPalette(causePalette);
    bs2->addWidget(L_bs2_api_cause);
}

// The captions of the first row and the protocol's two radio buttons (HTTPS at first).
void TFAppConfig::BuildBs2Protocol() {
    Label3 = NewLabel(QStringLiteral("Label3"), QStringLiteral("Protocol"), P_bs2_api);
    L_bs2_api_url = NewLabel(QStringLiteral("L_bs2_api_url"), QStringLiteral("IP"), P_bs2_api);
    Label2 = NewLabel(QStringLiteral("Label2"), QStringLiteral("Port"), P_bs2_api);
    R_protocol = new QFrame(P_bs2_api);
    R_protocol->setObjectName(QStringLiteral("R_protocol"));
    R_protocol->setFrameShape(QFrame::StyledPanel);
    R_protocol->setFrameShadow(QFrame::Plain);
    QPalette thin = R_protocol->palette();
    thin.setColor(QPalette::WindowText, QColor(0xB0, 0xB0, 0xB0));
    R_protocol->setPalette(thin);
    auto *proto = new QHBoxLayout(R_protocol);
    proto->setContentsMargins(8, 2, 8, 2);
    proto->setSpacing(12);
    RB_http = new QRadioButton(QStringLiteral("HTTP"), R_protocol);
    RB_http->setObjectName(QStringLiteral("RB_http"));
    RB_https = new QRadioButton(QStringLiteral("HTTPS"), R_protocol);
    RB_https->setObjectName(QStringLiteral("RB_https"));
    for (QRadioButton *rb : {RB_http, RB_https}) {
        QPalette p = rb->palette();
        p.setColor(QPalette::WindowText, palette().color(QPalette::WindowText));
        rb->setPalette(p);
    }
    auto *group = new QButtonGroup(R_protocol);
    group->addButton(RB_http);
    group->addButton(RB_https);
    RB_https->setChecked(true);
    proto->addWidget(RB_http);
    proto->addWidget(RB_https);
}

// Address, port, login id, password with its show button, and the CA file with its chooser.
void TFAppConfig::BuildBs2Fields() {
    E_bs2_api_ip = NewEdit(QStringLiteral("E_bs2_api_ip"), P_bs2_api);
    Label1 = NewLabel(QStringLiteral("Label1"), QStringLiteral(":"), P_bs2_api);
    E_bs2_api_port = NewEdit(QStringLiteral("E_bs2_api_port"), P_bs2_api);
    E_bs2_api_port->setFixedWidth(70);
    L_bs2_userid = NewLabel(QStringLiteral("L_bs2_userid"), QStringLiteral("User Id.:"), P_bs2_api);
    E_bs2_userid = NewEdit(QStringLiteral("E_bs2_userid"), P_bs2_api);
    E_bs2_userid->setPlaceholderText(QStringLiteral("<Admin. 'Login Id'>"));
    L_bs2_password = NewLabel(QStringLiteral("L_bs2_password"), QStringLiteral("Password:"), P_bs2_api);
    E_bs2_password = NewEdit(QStringLiteral("E_bs2_password"), P_bs2_api);
    E_bs2_password->setPlaceholderText(QStringLiteral("<Admin. - 'Password'>"));
    E_bs2_password->setEchoMode(QLineEdit::Password);
    E_bs2_password->installEventFilter(this);
    auto *show = new TPasswordShowButton(E_bs2_password);
    show->setObjectName(QStringLiteral("Btn_bs2_password"));
    Btn_bs2_password = show;
    connect(show, &QAbstractButton::clicked, this, [this, show] { Btn_password_showClick(show); });
    L_bs2_api_ca_file = NewLabel(QStringLiteral("L_bs2_api_ca_file"), QStringLiteral("CA File:"), P_bs2_api);
    E_bs2_api_ca_file = NewEdit(QStringLiteral("E_bs2_api_ca_file"), P_bs2_api);
    E_bs2_api_ca_file->setPlaceholderText(QStringLiteral("<optional: PEM file of the server's certificate>"));
    Btn_bs2_api_ca_file = new QPushButton(QStringLiteral("..."), P_bs2_api);
    Btn_bs2_api_ca_file->setObjectName(QStringLiteral("Btn_bs2_api_ca_file"));
    Btn_bs2_api_ca_file->setToolTip(QStringLiteral("Choose the CA file"));
    Btn_bs2_api_ca_file->setFixedWidth(32);
    connect(Btn_bs2_api_ca_file, &QPushButton::clicked, this,
            [this] { errorreport::Guarded([this] { Btn_bs2_api_ca_fileClick(); }); });
}

// The login test's button, its Cancel (shown while a test runs) and its activity indicator.
void TFAppConfig::BuildBs2Buttons() {
    btn_try_api_login = new QPushButton(QStringLiteral("Try Biostar2 local API Login "), P_bs2_api);
    btn_try_api_login->setObjectName(QStringLiteral("btn_try_api_login"));
    btn_try_api_login->setMinimumHeight(28);
    connect(btn_try_api_login, &QPushButton::clicked, this,
            [this] { errorreport::Guarded([this] { btn_try_api_loginClick(); }); });
    Btn_bs2_api_cancel = new QPushButton(QStringLiteral("Cancel"), P_bs2_api);
    Btn_bs2_api_cancel->setObjectName(QStringLiteral("Btn_bs2_api_cancel"));
    Btn_bs2_api_cancel->setMinimumHeight(28);
    Btn_bs2_api_cancel->setToolTip(QStringLiteral("Stop waiting for the server"));
    Btn_bs2_api_cancel->hide();
    connect(Btn_bs2_api_cancel, &QPushButton::clicked, this,
            [this] { errorreport::Guarded([this] { Btn_bs2_api_cancelClick(); }); });
    AIndicator_bs2_api = new TActivityIndicator(P_bs2_api);
    AIndicator_bs2_api->setObjectName(QStringLiteral("AIndicator_bs2_api"));
    AIndicator_bs2_api->setFixedSize(22, 22);
    AIndicator_bs2_api->hide();
}

// Tooltips from the settings catalogue (what each value is for, and its name), and Alt+letters.
void TFAppConfig::SetBs2HelpAndMnemonics() {
    SetHelp(RB_http, SettingTip(catalogue::Get(catalogue::bs2_api_protocol), false));
    SetHelp(RB_https, SettingTip(catalogue::Get(catalogue::bs2_api_protocol), false));
    SetHelp(E_bs2_api_ip, SettingTip(catalogue::Get(catalogue::bs2_api_ip), false));
    SetHelp(E_bs2_api_port, SettingTip(catalogue::Get(catalogue::bs2_api_port), true));
    SetHelp(E_bs2_userid, SettingTip(catalogue::Get(catalogue::bs2_userid), false));
    SetHelp(E_bs2_password, SettingTip(catalogue::Get(catalogue::bs2_password), false));
    SetHelp(E_bs2_api_ca_file, SettingTip(catalogue::Get(catalogue::bs2_api_ca_file), false));

    // Alt+letters: a caption's gives its field the focus (the protocol's, the chosen protocol).
    mnemonics_.Caption(Label3, RB_https);
    connect(RB_http, &QRadioButton::toggled, this,
            [this](bool http) { Label3->setBuddy(http ? RB_http : RB_https); });
    mnemonics_.Caption(L_bs2_api_url, E_bs2_api_ip);
    mnemonics_.Caption(Label2, E_bs2_api_port);
    mnemonics_.Caption(L_bs2_userid, E_bs2_userid);
    mnemonics_.Caption(L_bs2_password, E_bs2_password);
    mnemonics_.Caption(L_bs2_api_ca_file, E_bs2_api_ca_file);
    btn_try_api_login->setText(mnemonics_.Mark(btn_try_api_login->text()));
    Btn_bs2_api_cancel->setText(mnemonics_.Mark(Btn_bs2_api_cancel->text()));
}

// The panel's rows: captions above the protocol, address and port; then login id, password, CA
// file and the test.
QGridLayout *TFAppConfig::Bs2Grid() {
    auto *grid = new QGridLayout();
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(4);
    auto *caRow = new QHBoxLayout();
    caRow->setSpacing(4);
    caRow->addWidget(E_bs2_api_ca_file, 1);
    caRow->addWidget(Btn_bs2_api_ca_file);
    grid->addWidget(Label3, 0, 0);
    grid->addWidget(L_bs2_api_url, 0, 1);
    grid->addWidget(Label2, 0, 3);
    grid->addWidget(R_protocol, 1, 0);
    grid->addWidget(E_bs2_api_ip, 1, 1);
    grid->addWidget(Label1, 1, 2);
    grid->addWidget(E_bs2_api_port, 1, 3);
    grid->addWidget(L_bs2_userid, 2, 0, kCaptionAlignment);
    grid->addWidget(E_bs2_userid, 2, 1, 1, 3);
    grid->addWidget(L_bs2_password, 3, 0, kCaptionAlignment);
    grid->addWidget(E_bs2_password, 3, 1, 1, 3);
    grid->addWidget(L_bs2_api_ca_file, 4, 0, kCaptionAlignment);
    grid->addLayout(caRow, 4, 1, 1, 3);
    auto *tryRow = new QHBoxLayout();
    tryRow->setSpacing(6);
    tryRow->addWidget(btn_try_api_login, 1);
    tryRow->addWidget(AIndicator_bs2_api);
    tryRow->addWidget(Btn_bs2_api_cancel);
    grid->addLayout(tryRow, 5, 0, 1, 4);
    grid->setColumnStretch(1, 1);
    return grid;
}

// The settings list: the settings builders stack their panels here, top to bottom.
QScrollArea *TFAppConfig::BuildComponentsList() {
    LB_components = new QScrollArea(this);
    LB_components->setObjectName(QStringLiteral("LB_components"));
    LB_components->setFrameShape(QFrame::NoFrame);
    LB_components->setWidgetResizable(true);
    LB_components->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    LB_components->setFocusPolicy(Qt::NoFocus); // its fields are the stops, not the list
    componentsContent_ = new QWidget();
    componentsContent_->setObjectName(QStringLiteral("LB_components_content"));
    componentsContent_->setAutoFillBackground(false);
    componentsLayout_ = new QVBoxLayout(componentsContent_);
    componentsLayout_->setContentsMargins(0, 4, 0, 4);
    componentsLayout_->setSpacing(4);
    componentsLayout_->addStretch(1);
    LB_components->setWidget(componentsContent_);
    LB_components->viewport()->setAutoFillBackground(false);
    return LB_components;
}

// The service panel: its controls; their behaviour belongs to the service control.
QFrame *TFAppConfig::BuildServicePanel() {
    P_service = new QFrame(this);
    P_service->setObjectName(QStringLiteral("P_service"));
    P_service->setFrameShape(QFrame::StyledPanel);
    auto *serviceRows = new QVBoxLayout(P_service);
    serviceRows->setContentsMargins(8, 6, 8, 6);
    serviceRows->setSpacing(6);
    auto *svc = new QHBoxLayout();
    svc->setSpacing(6);
    serviceRows->addLayout(svc);
    Img_Service = new QLabel(P_service);
    Img_Service->setObjectName(QStringLiteral("Img_Service"));
    Img_Service->setPixmap(PaintedIcon(TIconKind::Service).pixmap(QSize(26, 26)));
    E_Service = NewLabel(QStringLiteral("E_Service"), QString(), P_service);
    E_Service->setWordWrap(true);
    E_Service->setTextFormat(Qt::PlainText);
    E_Service->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    E_Service->setFocusPolicy(Qt::TabFocus);
    E_Service->setMinimumHeight(22);
    E_Service->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    ShowServiceSentence(QStringLiteral("---"));
    E_Service_Status = NewEdit(QStringLiteral("E_Service_Status"), P_service);
    E_Service_Status->setReadOnly(true);
    E_Service_Status->setAlignment(Qt::AlignCenter);
    E_Service_Status->setText(QStringLiteral("---"));
    E_Service_Status->setFixedWidth(110);
    Btn_Service = new QPushButton(QStringLiteral("---"), P_service);
    Btn_Service->setObjectName(QStringLiteral("Btn_Service"));
    Btn_Service->setFixedWidth(80);
    connect(Btn_Service, &QPushButton::clicked, this,
            [this] { errorreport::Guarded([this] { Btn_ServiceClick(Btn_Service); }); });
    AIndicator_ActualitzarServei = new TActivityIndicator(P_service);
    AIndicator_ActualitzarServei->setObjectName(QStringLiteral("AIndicator_ActualitzarServei"));
    AIndicator_ActualitzarServei->setFixedSize(22, 22);
    AIndicator_ActualitzarServei->hide();
    svc->addWidget(Img_Service);
    svc->addWidget(E_Service, 1);
    svc->addWidget(E_Service_Status);
    svc->addWidget(Btn_Service);
    svc->addWidget(AIndicator_ActualitzarServei);
    // The sync's health under the service's state: shown, like it, once the gate is open.
    P_sync_status = new TSyncStatusPanel(P_service);
    P_sync_status->SetFolderSource([this] { return ServiceDataFolder(); });
    serviceRows->addWidget(P_sync_status);
    return P_service;
}

// The application button, whose click belongs to the embedding window.
QFrame *TFAppConfig::BuildAccessPanel() {
    P_AccesAplicacio = new QFrame(this);
    P_AccesAplicacio->setObjectName(QStringLiteral("P_AccesAplicacio"));
    auto *acc = new QHBoxLayout(P_AccesAplicacio);
    acc->setContentsMargins(0, 0, 0, 0);
    Btn_AccesAplicacio = new QPushButton(P_AccesAplicacio);
    Btn_AccesAplicacio->setObjectName(QStringLiteral("Btn_AccesAplicacio"));
    Btn_AccesAplicacio->setMinimumHeight(28);
    Btn_AccesAplicacio->setEnabled(false);
    acc->addWidget(Btn_AccesAplicacio);
    acc->addStretch(1);
    return P_AccesAplicacio;
}

TFAppConfig::~TFAppConfig() {
    // The test's thread uses gAPI: it ends before the client does.
    loginTask_->Join();
    // Does nothing when Tancar has already joined the action, as serviceAction_ is null by then.
    JoinServiceAction();
}

int TFAppConfig::ConnectionFlag() const {
    return P_bs2_api->property("tag").toInt();
}

bool TFAppConfig::LoginTestRunning() const {
    return loginTask_->Busy();
}

// Also false while there is no placement: before Inicialitzar, or when its form is not a top-level
// window.
bool TFAppConfig::GeometrySettled() const {
    return placement_ != nullptr && placement_->Settled();
}

void TFAppConfig::SetCause(const QString &text) {
    L_bs2_api_cause->setText(text);
    L_bs2_api_cause->setToolTip(text);
}

// Changes the look of the header and nothing else. The gate's state is the tag of P_bs2_api, which
// LoginTestEnded sets beside each call, so the two have to be kept in step there.
void TFAppConfig::SetHeader(bool available) {
    L_bs2_api_header->setText(available ? QStringLiteral("BIOSTAR2 API COMMUNICATION")
                                        : QStringLiteral("BIOSTAR2 API COMMUNICATION - UNAVAILABLE"));
    QPalette p = L_bs2_api_header->palette();
    p.setColor(QPalette::WindowText, available ? kHeaderGreen : kHeaderRed);
    L_bs2_api_header->setPalette(p);
}

bool TFAppConfig::Inicialitzar(QWidget *cform, bool activar_control_acces, int def_width, int def_height) {
    cform->setWindowTitle(AppWindowTitle());
    if (WithoutMnemonic(Btn_AccesAplicacio->text()) != Q(AppParamsCaption))
        Btn_AccesAplicacio->setText(mnemonics_.Mark(Q(AppParamsCaption)));
    gAPI = std::make_unique<TDM_BS2API>();
    gAPI->SetReadRetries(0); // the operator's connection test answers at once
    // "Cancel" and the window's closing give a request in progress up.
    gAPI->SetStopFlag(loginTask_->StopFlag());
    if (hooks_.loginTimeouts)
        gAPI->SetTimeouts(hooks_.loginTimeouts->first, hooks_.loginTimeouts->second);
    panelSettings_.clear();

    try {
        TAPIRegistry reg(AppConfFolder, true);

        // Geometry: the stored values are the outer frame; a fallback size is the client size.
        TStoredGeometry stored;
        stored.left = TryReadInteger(reg, catalogue::Left);
        stored.top = TryReadInteger(reg, catalogue::Top);
        stored.width = TryReadInteger(reg, catalogue::Width);
        stored.height = TryReadInteger(reg, catalogue::Height);
        stored.defaultClient = QSize(def_width, def_height);
        const int state = TryReadInteger(reg, catalogue::WindowState).value_or(0);
        if (cform->isWindow()) {
            delete placement_;
            placement_ = new TWindowPlacement(cform, stored);
            placement_->Apply();
        }
        if (state == 1)
            cform->setWindowState(Qt::WindowMinimized);
        else if (state == 2)
            cform->setWindowState(Qt::WindowMaximized);
        else
            cform->setWindowState(Qt::WindowNoState);

        if (activar_control_acces) {
            const bool http = reg.ReadString(catalogue::bs2_api_protocol) == "http";
            (http ? RB_http : RB_https)->setChecked(true);
            std::string address = reg.ReadString(catalogue::bs2_api_ip);
            // An address kept only in bs2-api-url (earlier versions) gives the field its address
            // and bs2-api-port its port; the protocol stays bs2-api-protocol's.
            if (address.empty())
                if (const auto old = TBs2Connection::TryFromUrl(reg.ReadString(catalogue::bs2_api_url))) {
                    if (!old->port.empty())
                        reg.WriteString(catalogue::bs2_api_port, old->port);
                    address = old->address;
                }
            E_bs2_api_ip->setText(Q(address));
            if (E_bs2_api_ip->text().isEmpty())
                E_bs2_api_ip->setText(IPLocal());
            std::string port = reg.ReadString(catalogue::bs2_api_port);
            if (port.empty())
                port = RB_http->isChecked() ? "80" : "443";
            E_bs2_api_port->setText(Q(port));
            if (const std::string user = reg.ReadString(catalogue::bs2_userid); !user.empty())
                E_bs2_userid->setText(Q(user));
            E_bs2_api_ca_file->setText(Q(reg.ReadString(catalogue::bs2_api_ca_file)));
            // A stored password that does not unscramble is never tried: the field stays empty.
            if (const auto pwd = TryUnscrambleStored(reg.ReadString(catalogue::bs2_password));
                pwd && !pwd->empty())
                E_bs2_password->setText(Q(*pwd));
            // The test runs in the background with its own copy of the values, so the window
            // shows at once; the password field is emptied whatever the outcome.
            StartLoginTest(true);
        } else {
            P_bs2_api->setProperty("tag", 1);
            P_bs2_api->hide();
            if (AppHasService)
                Btn_ServiceClick(nullptr);
        }
        reg.CloseKey();
    } catch (const settingsfile::DamagedError &e) {
        // Rights would not help here: the file must be repaired, and its message says where.
        StopProgram(cform, QString::fromStdString(e.what()));
        return false;
    } catch (...) {
        // The settings live under the machine's service key: without the right to write there
        // nothing can work, so the administrator is told and the program ends.
        StopProgram(cform, Q("\"" + AppDisplayName + "\"" + " must be executed as Administrator !"));
        return false;
    }

    const bool connected = ConnectionFlag() == 1;
    if (!connected)
        VisualitzarSettings(activar_control_acces, false);
    return connected;
}

void TFAppConfig::StopProgram(QWidget *cform, const QString &message) {
    loginTask_->Join();
    // The window is not shown yet (start-up stops here): a box of its own opens in the middle of
    // the screen, where a window manager leaves a box of a window not yet mapped at a corner.
    QMessageBox box(QMessageBox::Critical, AppWindowTitle(), message, QMessageBox::Ok,
                    cform->isVisible() ? cform : nullptr);
    box.setWindowIcon(cform->windowIcon());
    TStoredGeometry centred;
    centred.defaultClient = box.sizeHint();
    TWindowPlacement placement(&box, centred); // placed again once its frame is known
    placement.Apply();
    box.exec();
    programStopped_ = true;
    if (hooks_.programEnd)
        hooks_.programEnd();
    else
        std::exit(EXIT_FAILURE);
}

// Switches between two views: the gate, with the connection panel alone, and the settings, with
// that panel hidden. In the second view a program with a service shows the settings list even when
// show_components is false; without a service that argument decides.
void TFAppConfig::VisualitzarSettings(bool activar_control_acces, bool show_components) {
    if (activar_control_acces) {
        P_bs2_api->show();
        P_AccesAplicacio->hide();
        P_service->hide();
        LB_components->hide();
    } else {
        P_bs2_api->hide();
        P_AccesAplicacio->show();
        P_service->setVisible(AppHasService);
        LB_components->setVisible(show_components || AppHasService);
    }
}

void TFAppConfig::GravarMidaFinestra(QWidget *cform) {
    TAPIRegistry reg(AppConfFolder, true);
    const Qt::WindowStates ws = cform->windowState();
    const int state = (ws & Qt::WindowMinimized) ? 1 : (ws & Qt::WindowMaximized) ? 2 : 0;
    // The frame to come back to when the window is restored, not the maximised one.
    const QRect outer = placement_ != nullptr ? placement_->NormalFrame() : cform->frameGeometry();
    reg.WriteInteger(catalogue::WindowState, state);
    reg.WriteInteger(catalogue::Left, outer.left());
    reg.WriteInteger(catalogue::Top, outer.top());
    reg.WriteInteger(catalogue::Width, outer.width());
    reg.WriteInteger(catalogue::Height, outer.height());
    reg.CloseKey();
}

void TFAppConfig::Tancar(QWidget *cform) {
    // Neither a login test nor a service action may outlive the window they report to.
    loginTask_->Join();
    // Set before the join, so that StartServiceAction turns down a click that still arrives while
    // the window closes.
    serviceClosed_ = true;
    JoinServiceAction();
    try {
        GravarMidaFinestra(cform);
        // The client can go now because the login test, whose thread uses it, was joined above. A
        // later StartLoginTest finds it null and returns.
        gAPI.reset();
        for (QFrame *panel : panelSettings_)
            delete panel;
        // ShowServiceDisplay walks this list, so no pointer to a deleted panel may stay in it.
        panelSettings_.clear();
    } catch (const std::exception &e) {
        throw AppError(e.what());
    }
}

QString TFAppConfig::IPLocal() const {
    return Q(hooks_.localIP ? hooks_.localIP() : LocalIPv4Address());
}

TBs2LoginInputs TFAppConfig::PanelInputs() {
    // A blank pasted around the address or the port is no part of it.
    for (QLineEdit *edit : {E_bs2_api_ip, E_bs2_api_port}) {
        const QString trimmed = Q(TrimBlanks(S(edit->text())));
        if (trimmed != edit->text())
            edit->setText(trimmed);
    }
    TBs2LoginInputs in;
    in.connection.https = RB_https->isChecked();
    in.connection.address = S(E_bs2_api_ip->text());
    in.connection.port = S(E_bs2_api_port->text());
    in.userId = S(E_bs2_userid->text());
    in.password = S(E_bs2_password->text());
    in.caFile = S(E_bs2_api_ca_file->text().trimmed());
    return in;
}

// Runs on the thread of loginTask_ and must not touch a widget. It needs gAPI for its whole run,
// which is why Tancar and the destructor join the task before the client goes.
TBs2LoginOutcome TFAppConfig::LoginBS2(const TBs2LoginInputs &inputs) {
    return TestBs2Login(*gAPI, inputs);
}

void TFAppConfig::GravarSettingsBS2(const TBs2LoginInputs &in) {
    // Checked before anything is written, so a refused password leaves the stored values whole.
    const bool storable = TCrypt::CanEncode(in.password);
    MarkSecretRefused(E_bs2_password, !storable);
    if (!storable)
        throw AppError(S(kSecretRefusedText));
    TAPIRegistry reg(AppConfFolder, true);
    StoreBs2Login(reg, in.connection, in.userId, in.password, in.caFile);
    reg.CloseKey();
}

void TFAppConfig::btn_try_api_loginClick() {
    StartLoginTest(false);
}

// Starts one test at a time: a click, or Return in the password field, does nothing while a test
// runs or when there is no client. atStart marks the automatic test of Inicialitzar, which empties
// the password field and keeps the gate closed to the user whatever the result.
void TFAppConfig::StartLoginTest(bool atStart) {
    if (loginTask_->Busy() || gAPI == nullptr)
        return;
    // The copy has to be taken before the password field is cleared, or the test would log in with
    // an empty password.
    const TBs2LoginInputs inputs = PanelInputs();
    if (atStart)
        E_bs2_password->clear();
    // Disabling the fields takes the keyboard focus away from them, so the widget to give it back
    // to is noted before SetLoginBusy. Focus outside the connection panel is left where it is,
    // which the null pointer stands for.
    QWidget *focused = QApplication::focusWidget();
    focusAfterLogin_ = atStart ? E_bs2_password
                               : (focused != nullptr && P_bs2_api->isAncestorOf(focused) ? focused : nullptr);
    SetLoginBusy(true);
    // Shared by both functions below: the first writes it on the worker thread, and the second
    // reads it on the UI thread once that work has ended, so no lock is needed.
    auto outcome = std::make_shared<TBs2LoginOutcome>();
    loginTask_->Start(
        [this, inputs, outcome](const TBackgroundTask::TContext &) { *outcome = LoginBS2(inputs); },
        [this, inputs, outcome, atStart] {
            errorreport::Guarded([&] { LoginTestEnded(inputs, *outcome, atStart); });
        });
}

void TFAppConfig::SetLoginBusy(bool busy) {
    for (QWidget *w : std::initializer_list<QWidget *>{
             RB_http, RB_https, E_bs2_api_ip, E_bs2_api_port, E_bs2_userid, E_bs2_password, E_bs2_api_ca_file,
             Btn_bs2_api_ca_file, btn_try_api_login, Btn_AccesAplicacio})
        w->setEnabled(!busy);
    AIndicator_bs2_api->setVisible(busy);
    AIndicator_bs2_api->SetAnimate(busy);
    const bool cancelHadFocus = Btn_bs2_api_cancel->hasFocus();
    Btn_bs2_api_cancel->setVisible(busy);
    if (busy)
        SetCause(QString());
    else if (cancelHadFocus)
        btn_try_api_login->setFocus();
}

void TFAppConfig::Btn_bs2_api_cancelClick() {
    if (!loginTask_->Busy())
        return;
    loginTask_->Abandon();
    SetLoginBusy(false);
    // As if the test had not run: the frame keeps the state of the last test that ended.
    SetCause(QStringLiteral("Login test cancelled: nothing was stored"));
    Btn_AccesAplicacio->setEnabled(ConnectionFlag() == 1);
    if (focusAfterLogin_ != nullptr && focusAfterLogin_->isEnabled() && focusAfterLogin_->isVisible())
        focusAfterLogin_->setFocus();
}

// The end of a login test, on the UI thread.
void TFAppConfig::LoginTestEnded(const TBs2LoginInputs &inputs, const TBs2LoginOutcome &outcome,
                                 bool atStart) {
    SetLoginBusy(false);
    lastLogin_ = outcome;
    try {
        if (!outcome.ok())
            throw AppError(outcome.text);
        SetHeader(true);
        P_bs2_api->setProperty("tag", 1);
        GravarSettingsBS2(inputs);
        P_service->setVisible(AppHasService);
        LB_components->show();
        P_AccesAplicacio->show();
        if (AppHasService)
            Btn_ServiceClick(nullptr);
    } catch (const std::exception &e) {
        if (lastLogin_.ok())
            lastLogin_ = {TBs2LoginCause::Other, e.what()};
        SetHeader(false);
        P_bs2_api->setProperty("tag", 0);
        P_service->hide();
        LB_components->hide();
        P_AccesAplicacio->hide();
    }
    SetCause(Q(lastLogin_.text));
    Btn_AccesAplicacio->setEnabled(ConnectionFlag() == 1);
    // At start the window keeps the gate whatever the outcome: the password must be typed.
    if (atStart)
        VisualitzarSettings(true, false);
    if (focusAfterLogin_ != nullptr && focusAfterLogin_->isEnabled() && focusAfterLogin_->isVisible())
        focusAfterLogin_->setFocus();
}

// The dialog starts at the file now named in the field, or in the default folder when the field
// names none. open returns at once, so the dialog lives on the heap, deletes itself on closing and
// delivers its choice through fileSelected; a cancelled dialog leaves the field as it was.
void TFAppConfig::Btn_bs2_api_ca_fileClick() {
    const QFileInfo current(E_bs2_api_ca_file->text());
    auto *dialog = new QFileDialog(this, QStringLiteral("Select CA File"),
                                   current.fileName().isEmpty() ? QString() : current.absolutePath(),
                                   QStringLiteral("Certificates (*.pem *.crt *.cer);;All Files (*)"));
    dialog->setObjectName(QStringLiteral("OD_bs2_api_ca_file"));
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    if (!current.fileName().isEmpty())
        dialog->selectFile(current.absoluteFilePath());
    connect(dialog, &QFileDialog::fileSelected, this,
            [this](const QString &file) { E_bs2_api_ca_file->setText(QDir::toNativeSeparators(file)); });
    dialog->open();
}

// Key_Enter is the one on the numeric keypad. A press during a running test has no effect, because
// StartLoginTest returns while the task is busy.
void TFAppConfig::E_bs2_password_return(int key) {
    if (key == Qt::Key_Return || key == Qt::Key_Enter)
        btn_try_api_loginClick();
}

bool TFAppConfig::eventFilter(QObject *watched, QEvent *event) {
    // The type test must come before the cast below, as a KeyPress event is known to be a
    // QKeyEvent and other events are not.
    if (watched == E_bs2_password && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        errorreport::Guarded([this, key] { E_bs2_password_return(key); });
    }
    // The key is not consumed.
    return QWidget::eventFilter(watched, event);
}

// Finds the field through the button's parent, so it serves any button placed as a direct child of
// its line edit; a null sender or another kind of parent is ignored. The checked state is set from
// the echo mode and not left to the click: a masked field becomes readable and its button checked.
void TFAppConfig::Btn_password_showClick(QAbstractButton *sender) {
    auto *edit = sender != nullptr ? qobject_cast<QLineEdit *>(sender->parentWidget()) : nullptr;
    if (edit == nullptr)
        return;
    const bool masked = edit->echoMode() != QLineEdit::Normal;
    edit->setEchoMode(masked ? QLineEdit::Normal : QLineEdit::Password);
    if (sender->isCheckable())
        sender->setChecked(masked);
}

void TFAppConfig::MarkSecretRefused(QLineEdit *edit, bool refused) {
    MarkProblem(edit, refused ? kSecretRefusedText : QString());
    edit->setProperty("secretRefused", refused);
}

std::string TFAppConfig::ServiceDataFolder() const {
    const std::string program = hooks_.programPath ? hooks_.programPath() : ExePath();
    return runreport::InstalledDataFolder(TAppService::FolderOfImagePath(program));
}

void TFAppConfig::Btn_ServiceClick(QObject *Sender) {
    // Every refresh of the service's state (after a login, after an action) reads its status too.
    P_sync_status->Refresh();
    if (Sender != nullptr)
        StartServiceAction(std::string()); // the action the button offers for the state it reads
    else
        StartServiceRead();
}

void TFAppConfig::StartServiceRead() {
    if (serviceClosed_)
        return;
    if (serviceRead_->Busy()) {
        readAgain_ = true;
        return;
    }
    readAgain_ = false;
    auto reading = std::make_shared<TServiceReading>();
    serviceRead_->Start(
        [name = AppServiceName, reading](const TBackgroundTask::TContext &context) {
            *reading = ReadServiceState(name, [&context] { return context.StopRequested(); });
        },
        [this, reading] {
            errorreport::Guarded([&] {
                ShowServiceReading(*reading);
                if (readAgain_)
                    StartServiceRead();
            });
        });
}

// Stays true after the thread has done its work, until ServiceActionEnded or JoinServiceAction
// releases the object.
bool TFAppConfig::ServiceActionRunning() const {
    return serviceAction_ != nullptr;
}

bool TFAppConfig::ServiceStateReading() const {
    return serviceRead_->Busy();
}

void TFAppConfig::ShowServiceReading(const TServiceReading &reading) {
    ShowServiceDisplay(ServiceDisplayOf(reading));
    // While an action runs the button stays disabled, so that one action runs at a time; without
    // a service framework "Create" cannot help.
    Btn_Service->setEnabled(!ServiceActionRunning() && !reading.noFramework);
}

void TFAppConfig::ShowServiceSentence(const QString &sentence) {
    E_Service->setText(sentence);
    E_Service->setToolTip(sentence);
}

void TFAppConfig::ShowServiceDisplay(const TServiceDisplay &display) {
    E_Service_Status->setText(QString::fromLatin1(display.status));
    ShowServiceSentence(Q(AppName + display.sentence));
    Btn_Service->setText(QStringLiteral("&") + QString::fromLatin1(display.button));
    for (QFrame *panel : panelSettings_)
        panel->setEnabled(display.panelsEnabled);
}

// Refuses a second action while one is held, and any action once Tancar has begun. The options are
// filled here on the UI thread, before the thread object that takes them exists.
void TFAppConfig::StartServiceAction(const std::string &accio) {
    if (serviceAction_ != nullptr || serviceClosed_)
        return;
    TThreadGestioServei::TOptions options;
    options.serviceName = AppServiceName;
    options.serviceDisplayName = AppServiceDisplayName;
    options.appName = AppName;
    options.programPath = hooks_.programPath ? hooks_.programPath() : ExePath();
    options.waitTiming = hooks_.serviceWaitTiming;
    AIndicator_ActualitzarServei->show();
    AIndicator_ActualitzarServei->SetAnimate(true);
    Btn_Service->setEnabled(false);
    // The number ties an end notification to its action. If action 4 has been joined and 5 is
    // running, a late notification carrying 4 does not match the counter, and ServiceActionEnded
    // leaves 5 alone.
    const quint64 serial = ++serviceActionSerial_;
    serviceAction_ = std::make_unique<TThreadGestioServei>(
        accio, AIndicator_ActualitzarServei, Btn_Service, std::move(options), this,
        [this, serial] { errorreport::Guarded([this, serial] { ServiceActionEnded(serial); }); });
}

// The end notification of an action, on the UI thread: the display shows the state the action's
// thread read at its end, and a failed action also says why.
void TFAppConfig::ServiceActionEnded(quint64 serial) {
    if (serviceAction_ == nullptr || serial != serviceActionSerial_)
        return; // already joined, by the window's closing
    serviceAction_->wait();
    lastServiceActionError_ = QString::fromStdString(serviceAction_->LastError());
    const std::string cause = serviceAction_->LastCause();
    const std::string action = serviceAction_->Action();
    const TServiceReading reading = serviceAction_->Reading();
    serviceAction_.reset();
    AIndicator_ActualitzarServei->SetAnimate(false);
    AIndicator_ActualitzarServei->hide();
    P_sync_status->Refresh();
    ShowServiceReading(reading);
    if (!lastServiceActionError_.isEmpty() && Btn_Service->isEnabled())
        ShowServiceSentence(Q(AppName + ServiceFailureSentence(action, cause)));
}

void TFAppConfig::JoinServiceAction() {
    serviceRead_->Join();
    if (serviceAction_ == nullptr)
        return;
    serviceAction_->Cancel();
    serviceAction_->wait();
    lastServiceActionError_ = QString::fromStdString(serviceAction_->LastError());
    serviceAction_.reset();
}
