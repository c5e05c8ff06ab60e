// The settings field builders of the configuration frame: every field is bound to one value of
// the settings folder, shows it when built, stores its default when nothing usable is stored,
// and stores every change at once.
#include "settings/AppConfig.h"

#include "Generics/APIRegistry.h"
#include "Generics/AppError.h"
#include "Generics/Crypt.h"
#include "Generics/Parameters.h"
#include "Generics/SettingsCatalogue.h"
#include "settings/ErrorReport.h"
#include "settings/PasswordShowButton.h"
#include "settings/SettingsWidgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QTabBar>
#include <QTabWidget>
#include <QTimeEdit>
#include <QVBoxLayout>

#include <filesystem>

namespace {

constexpr int kCaptionHeight = 17;
constexpr int kCaptionGap = 18;
constexpr int kControlHeight = 22;
constexpr int kPathButtonHeight = 38;
// The names below are dynamic property names. They let a change handler work from the widget
// alone, long after the builder that made it has returned.
const char *const kTag = "tag";           // value name a field is bound to
const char *const kPassword = "password"; // the field stores its text scrambled
const char *const kMinimum = "minimum";   // minimum of a time field, in minutes
// Re-entry mark of a multi-entry tab control: 0 when idle, -1 while MultiTabControlChange is
// altering its pages.
const char *const kTagNumber = "tagNumber";
// The type list of a multi-entry tab control, kept on the widget so that a page added later
// through "+" gets the same choices.
const char *const kTipus = "tipus";
// Default address of a new OAuth2 entry.
const char *const kDefaultOAuth2Url = "https://login.example.com/oauth2/token";

std::string S(const QString &s) {
    return s.toStdString();
}
QString Q(const std::string &s) {
    return QString::fromStdString(s);
}
std::string Tag(const QObject *o) {
    return S(o->property(kTag).toString());
}

// Times are stored as whole minutes since midnight and seconds are dropped: 08:30 becomes 8 * 60 +
// 30 = 510.
int Minutes(QTime t) {
    return t.hour() * 60 + t.minute();
}
// Inverse of Minutes, for 0 to 1439 only: 510 gives 08:30, while 1440 would give hour 24, which
// QTime holds as invalid. Callers check the range first.
QTime TimeOf(int minutes) {
    return QTime(minutes / 60, minutes % 60);
}

// A builder passes every failure on as a plain error with the same message.
template <class F> void Rethrown(F &&body) {
    // Only exceptions derived from std::exception are converted, and their original type is lost,
    // so a caller can tell failures apart by message alone. By the time AppError is thrown, the
    // body's locals, the open registry key among them, have been destroyed.
    try {
        body();
    } catch (const std::exception &e) {
        throw AppError(e.what());
    }
}

void Bind(QWidget *control, const QString &name) {
    control->setObjectName(name);
    control->setProperty(kTag, name);
    // A value the catalogue knows (the refresh schedule's) explains itself.
    if (const catalogue::TSetting *s = catalogue::Find(S(name)))
        SetHelp(control, SettingTip(*s, false));
}

} // namespace

QLabel *TFAppConfig::Caption(QWidget *parent, const QString &text, int x, int y, int w) {
    auto *label = new QLabel(text, parent);
    // A size below the body text, so captions fit the narrow fields they name.
    QFont f = label->font();
    f.setPointSizeF(f.pointSizeF() * 0.88);
    label->setFont(f);
    // The given width is a minimum: a text that needs more room widens its label to the right
    // instead of being cut off, so neighbouring captions need enough distance between them.
    label->setGeometry(x, y, qMax(w, label->sizeHint().width()), kCaptionHeight);
    return label;
}

void TFAppConfig::CaptionOf(QLabel *caption, QWidget *field) {
    if (caption != nullptr)
        mnemonics_.Caption(caption, field);
}

// Makes a panel that is still out of the layout and hidden; the caller fills it and then hands it
// to PlaceInComponents. The list behind panelSettings() therefore follows the order of creation,
// not of placement.
QFrame *TFAppConfig::CrearPanel(QScrollArea *list, const QString &descripcio, int h) {
    (void)list;
    auto *panel = new TSettingsPanel(componentsContent_, descripcio.toUpper(), h);
    // An explicit hide keeps Qt from showing the panel together with its parent, so a builder that
    // throws midway leaves no half-filled panel on view.
    panel->hide();
    panelSettings_.push_back(panel);
    return panel;
}

// Last step of a builder, for settings panels and tab controls alike. It relies on the layout
// already ending in a stretch: with three items and the stretch, count() is 4 and the new item
// goes in at index 3.
void TFAppConfig::PlaceInComponents(QWidget *item) {
    // Below every item already there, above the closing stretch.
    componentsLayout_->insertWidget(componentsLayout_->count() - 1, item);
    // Undoes the explicit hide made by CrearPanel.
    item->show();
    // Tab visits the fields top to bottom: the settings panels come before the service panel
    // and the application button, which were made before them.
    QWidget *last = nullptr;
    // The focus chain is a ring, so the walk ends when it returns to the login button. Each
    // descendant of the list overwrites the one before, which leaves the last field in chain
    // order.
    for (QWidget *w = btn_try_api_login->nextInFocusChain(); w != btn_try_api_login;
         w = w->nextInFocusChain())
        if (componentsContent_->isAncestorOf(w))
            last = w;
    if (last == nullptr)
        return;
    QWidget *previous = last;
    // Links last field, service name, service status, service button and application button in
    // that order. It is repeated for each placed item because newly made widgets join the end of
    // the focus chain, behind these four.
    for (QWidget *w :
         std::initializer_list<QWidget *>{E_Service, E_Service_Status, Btn_Service, Btn_AccesAplicacio}) {
        // setTabOrder moves its second widget to just behind the first, so each step has to start
        // from the widget placed in the step before.
        QWidget::setTabOrder(previous, w);
        previous = w;
    }
}

// Common end of the text and numeric builders. The order matters: bind, load the stored text,
// connect the change handler, then apply the default. Loading before connecting keeps a value from
// being written back merely because it was shown.
QLineEdit *TFAppConfig::FinishEdit(TAPIRegistry &Reg, QLineEdit *edit, const QString &name,
                                   const QString &default_, bool password, bool showButton) {
    Bind(edit, name);
    // Edit_ChangeTracking reads this property to decide whether to scramble, so it must be set
    // before the handler is connected; otherwise a password default would be stored as plain text.
    edit->setProperty(kPassword, password);
    const std::string stored = Reg.ReadString(S(name));
    if (password) {
        edit->setEchoMode(QLineEdit::Password);
        // The stored form is scrambled, so it is decoded for the field. If decoding yields an
        // empty text, the default below applies just as for a value that is absent.
        edit->setText(Q(TCrypt::DecodePWDEx(stored, PwdSecurityString())));
        if (showButton) {
            auto *show = new TPasswordShowButton(edit);
            show->setObjectName(name + QStringLiteral("_show"));
            connect(show, &QAbstractButton::clicked, this, [this, show] { Btn_password_showClick(show); });
        }
    } else {
        edit->setText(Q(stored));
    }
    // The handler runs inside errorreport::Guarded because Qt does not support exceptions that
    // leave a slot.
    connect(edit, &QLineEdit::textChanged, this, [this, edit](const QString &text) {
        errorreport::Guarded([&] { Edit_ChangeTracking(edit, text); });
    });
    // Runs after the connection on purpose: setText then emits textChanged, and
    // Edit_ChangeTracking stores the default. An empty default changes nothing and so writes
    // nothing. A field the user has emptied gets its default back at the next build.
    if (edit->text().isEmpty())
        edit->setText(default_);
    return edit;
}

QLineEdit *TFAppConfig::Edit_Afegir(TAPIRegistry &Reg, QWidget *parent, const QString &name,
                                    const QString &caption, const QString &default_, int x, int y, int w,
                                    bool password) {
    QLabel *label = nullptr;
    if (!caption.isEmpty()) {
        label = Caption(parent, caption, x, y, w);
        y += kCaptionGap;
    }
    auto *edit = new QLineEdit(parent);
    edit->setGeometry(x, y, w, kControlHeight);
    CaptionOf(label, edit);
    return FinishEdit(Reg, edit, name, default_, password, true);
}

TEditNumeric *TFAppConfig::EditNumeric_Afegir(TAPIRegistry &Reg, QWidget *parent, const QString &name,
                                              const QString &caption, const QString &default_, int x, int y,
                                              int w, bool password, int max_length) {
    QLabel *label = nullptr;
    if (!caption.isEmpty()) {
        label = Caption(parent, caption, x, y, w);
        y += kCaptionGap;
    }
    auto *edit = new TEditNumeric(parent);
    edit->SetMaxLength(max_length);
    edit->setGeometry(x, y, w, kControlHeight);
    CaptionOf(label, edit);
    FinishEdit(Reg, edit, name, default_, password, false);
    return edit;
}

void TFAppConfig::Edit_ChangeTracking(QLineEdit *edit, const QString &text) {
    // A numeric field that corrected the text has already reported the corrected one.
    if (text != edit->text())
        return;
    const std::string plain = S(text);
    std::string value = plain;
    if (edit->property(kPassword).toBool()) {
        const bool storable = TCrypt::CanEncode(plain);
        MarkSecretRefused(edit, !storable);
        if (!storable)
            return;
        value = ScrambleForStore(plain);
    }
    Rethrown([&] {
        TAPIRegistry reg(AppConfFolder, true);
        reg.WriteString(Tag(edit), value);
        reg.CloseKey();
    });
}

QCheckBox *TFAppConfig::CheckBox_Afegir(TAPIRegistry &Reg, QWidget *parent, const QString &name,
                                        const QString &text, bool default_, int x, int y, int w) {
    auto *box = new QCheckBox(text, parent);
    box->setGeometry(x, y, w, kControlHeight);
    Bind(box, name);
    bool checked = default_;
    // A value that ReadBool cannot deliver counts as not stored: the box takes the default, which
    // is written here directly because no handler is connected yet.
    try {
        checked = Reg.ReadBool(S(name));
    } catch (const std::exception &) {
        Reg.WriteBool(S(name), default_);
    }
    // Set before the connection, so showing the stored state does not write it again.
    box->setChecked(checked);
    connect(box, &QCheckBox::toggled, this,
            [this, box] { errorreport::Guarded([&] { CheckBox_Change(box); }); });
    return box;
}

void TFAppConfig::CheckBox_Change(QCheckBox *box) {
    Rethrown([&] {
        TAPIRegistry reg(AppConfFolder, true);
        reg.WriteBool(Tag(box), box->isChecked());
        reg.CloseKey();
    });
}

QTimeEdit *TFAppConfig::TimeEdit_Afegir(TAPIRegistry &Reg, QWidget *parent, const QString &name,
                                        const QString &caption, int x, int y, int w, QTime default_,
                                        QTime minimum) {
    QLabel *label = Caption(parent, caption, x, y, w);
    auto *edit = new TTimeEdit(parent);
    edit->setGeometry(x, y + kCaptionGap, w, kControlHeight);
    CaptionOf(label, edit);
    edit->setDisplayFormat(QStringLiteral("HH:mm"));
    Bind(edit, name);
    edit->setProperty(kMinimum, Minutes(minimum));
    bool needDefault = true;
    try {
        const int32_t value = Reg.ReadInteger(S(name));
        if (value >= 0 && value < 24 * 60) {
            edit->setTime(TimeOf(value));
            needDefault = false;
        }
    } catch (const std::exception &) {
    }
    connect(edit, &QTimeEdit::timeChanged, this,
            [this, edit] { errorreport::Guarded([&] { TimeEdit_Change(edit); }); });
    if (needDefault) {
        {
            // Stored explicitly: a default equal to the time already shown changes nothing.
            const QSignalBlocker quiet(edit);
            edit->setTime(default_);
        }
        TimeEdit_Change(edit);
    }
    return edit;
}

void TFAppConfig::TimeEdit_Change(QTimeEdit *edit) {
    Rethrown([&] {
        TAPIRegistry reg(AppConfFolder, true);
        const int minimum = edit->property(kMinimum).toInt();
        if (Minutes(edit->time()) < minimum) {
            // Without the blocker setTime would emit timeChanged and enter this handler a second
            // time. The corrected time is read back from the field and written once below.
            const QSignalBlocker quiet(edit);
            edit->setTime(TimeOf(minimum));
        }
        reg.WriteInteger(Tag(edit), Minutes(edit->time()));
        reg.CloseKey();
    });
}

TPathButton *TFAppConfig::OpenDialog_Afegir(TAPIRegistry &Reg, QWidget *parent, const QString &name,
                                            const QString &default_, int x, int y, int w,
                                            TOpenDialog_File_or_Directory kind) {
    auto *button = new TPathButton(parent);
    button->setGeometry(x, y, w, kPathButtonHeight);
    button->setFlat(false);
    Bind(button, name);
    if (kind == TOpenDialog_File_or_Directory::OD_File)
        connect(button, &QPushButton::clicked, this,
                [this, button] { errorreport::Guarded([&] { OpenDialog_FileClick(button); }); });
    else
        connect(button, &QPushButton::clicked, this,
                [this, button] { errorreport::Guarded([&] { OpenDialog_DirectoryClick(button); }); });
    // An empty stored path counts as not stored. Setting the path writes nothing by itself, so the
    // default has to be written explicitly at the end of this branch.
    const QString stored = Q(TAPIRegistry::GetString(AppConfFolder, S(name)));
    button->SetPath(stored);
    if (stored.isEmpty()) {
        button->SetPath(default_);
        if (!default_.isEmpty()) {
            // A folder field gets its folder; a file field the folder that is to hold the file
            // (a folder named like the file would stand in its way).
            const std::filesystem::path path = default_.toStdU16String();
            // For a file default such as "data/out.csv" this is "data". A bare file name has an
            // empty parent path, and then no folder is created.
            const std::filesystem::path folder =
                kind == TOpenDialog_File_or_Directory::OD_Directory ? path : path.parent_path();
            // Receives the errors of both calls and is not looked at: a folder that cannot be made
            // does not stop the build, and the default is still stored.
            std::error_code ec;
            if (!folder.empty() && !std::filesystem::is_directory(folder, ec))
                std::filesystem::create_directories(folder, ec);
        }
        Reg.WriteString(S(name), S(default_));
    }
    return button;
}

void TFAppConfig::OpenDialog_FileClick(TPathButton *button) {
    const QString text = button->Path();
    // Takes the later of the two separators, so either style of path works; -1 means there is
    // none. In "C:\Data\out.csv" the cut is 7, giving the folder "C:\Data" and the file "out.csv".
    const qsizetype cut = qMax(text.lastIndexOf(QLatin1Char('\\')), text.lastIndexOf(QLatin1Char('/')));
    auto *dialog = new QFileDialog(this);
    dialog->setObjectName(QStringLiteral("OpenDialog_File"));
    // open() returns at once, so the dialog must outlive this method; it deletes itself when
    // closed.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setNameFilter(QStringLiteral("All Files (*)"));
    if (cut >= 0) {
        dialog->setDirectory(text.left(cut));
        dialog->selectFile(text.mid(cut + 1));
    } else if (!text.isEmpty()) {
        dialog->selectFile(text);
    }
    // Emitted only when the user accepts a choice; cancelling leaves both button and stored value
    // as they were.
    connect(dialog, &QFileDialog::fileSelected, this, [this, button](const QString &file) {
        errorreport::Guarded([&] {
            // QFileDialog reports paths with forward slashes; this turns them into the platform's
            // own form for display and storage.
            const QString chosen = QDir::toNativeSeparators(file);
            button->SetPath(chosen);
            Rethrown([&] {
                TAPIRegistry reg(AppConfFolder, true);
                reg.WriteString(Tag(button), S(chosen));
                reg.CloseKey();
            });
        });
    });
    dialog->open();
}

void TFAppConfig::OpenDialog_DirectoryClick(TPathButton *button) {
    auto *dialog = new QFileDialog(this, QStringLiteral("Select Directory"), button->Path());
    dialog->setObjectName(QStringLiteral("OpenDialog_Directory"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    // In directory mode the accepted folder also arrives through fileSelected, so storing works
    // just as for a file.
    connect(dialog, &QFileDialog::fileSelected, this, [this, button](const QString &folder) {
        errorreport::Guarded([&] {
            const QString chosen = QDir::toNativeSeparators(folder);
            button->SetPath(chosen);
            Rethrown([&] {
                TAPIRegistry reg(AppConfFolder, true);
                reg.WriteString(Tag(button), S(chosen));
                reg.CloseKey();
            });
        });
    });
    dialog->open();
}

QComboBox *TFAppConfig::ComboBox_Afegir(TAPIRegistry &Reg, QWidget *parent, const QString &name,
                                        const QString &caption, const QString &items, int x, int y, int w) {
    QLabel *label = nullptr;
    if (!caption.isEmpty()) {
        label = Caption(parent, caption, x, y, w);
        y += kCaptionGap;
    }
    auto *box = new QComboBox(parent);
    box->setGeometry(x, y, w, kControlHeight);
    CaptionOf(label, box);
    Bind(box, name);
    const QString stored = Q(Reg.ReadString(S(name)));
    int selected = -1;
    // Every piece is an item, the last one too (also when empty); the last equal item wins.
    for (const QString &item : items.split(QLatin1Char(';'), Qt::KeepEmptyParts)) {
        box->addItem(item);
        if (item == stored)
            selected = box->count() - 1;
    }
    box->setCurrentIndex(selected);
    connect(box, &QComboBox::currentIndexChanged, this,
            [this, box] { errorreport::Guarded([&] { ComboBox_Change(box); }); });
    return box;
}

void TFAppConfig::ComboBox_Change(QComboBox *box) {
    Rethrown([&] {
        TAPIRegistry reg(AppConfFolder, true);
        // The text is stored, not the index, so a stored choice survives a change in the order of
        // the items.
        reg.WriteString(Tag(box), S(box->currentText()));
        reg.CloseKey();
    });
}

// Builds two time fields from one name with different suffixes. Both are stored as minutes, so a
// repetition of 1 hour 30 is kept as 90.
void TFAppConfig::TimerPeriodically_Afegir(const QString &nom, const QString &descripcio,
                                           int def_repeat_each_hour, int def_repeat_each_minute) {
    Rethrown([&] {
        // One key stays open for the whole build and is lent to the field builders by reference;
        // the handlers they connect do not keep it.
        TAPIRegistry Reg(AppConfFolder, true);
        QFrame *panel = CrearPanel(LB_components, descripcio, 76);
        TimeEdit_Afegir(Reg, panel, nom + QLatin1String(catalogue::kPeriodicallyStartTime),
                        QStringLiteral("Start Time (hh:mm)"), 16, 22, 105, QTime(0, 0), QTime(0, 0));
        // The minimum of one minute rules out a repetition of zero; the start time above may be
        // midnight.
        TimeEdit_Afegir(Reg, panel, nom + QLatin1String(catalogue::kPeriodicallyRepetitions),
                        QStringLiteral("Repeat each"), 128, 22, 105,
                        QTime(def_repeat_each_hour, def_repeat_each_minute), QTime(0, 1));
        // Not editable by the user, so it is written at every build and follows the caller's text.
        Reg.WriteString(S(nom + QLatin1String(catalogue::kPeriodicallyDescripcio)), S(descripcio));
        // Comes after the fields and writes, so the panel appears only once they have succeeded.
        PlaceInComponents(panel);
        Reg.CloseKey();
    });
}

void TFAppConfig::TimerRepeatedly_Afegir(const QString &nom, const QString &descripcio,
                                         int def_repeat_freq_hour, int def_repeat_freq_minute) {
    Rethrown([&] {
        TAPIRegistry Reg(AppConfFolder, true);
        QFrame *panel = CrearPanel(LB_components, descripcio, 76);
        TimeEdit_Afegir(Reg, panel, nom + QLatin1String(catalogue::kRepeatedlyFrequency),
                        QStringLiteral("Frequency (hh:mm)"), 16, 22, 105,
                        QTime(def_repeat_freq_hour, def_repeat_freq_minute), QTime(0, 1));
        Reg.WriteString(S(nom + QLatin1String(catalogue::kRepeatedlyDescripcio)), S(descripcio));
        PlaceInComponents(panel);
        Reg.CloseKey();
    });
}

void TFAppConfig::XData_Afegir(const QString &nom, const QString &descripcio, const QString &sub_url,
                               int control_interval_seg, bool localhost) {
    Rethrown([&] {
        TAPIRegistry Reg(AppConfFolder, true);
        QFrame *panel = CrearPanel(LB_components, descripcio, 73);
        Edit_Afegir(Reg, panel, nom + QStringLiteral("-xdata-ip"), QStringLiteral("IP"),
                    localhost ? QStringLiteral("127.0.0.1") : IPLocal(), 16, 22, 105, false);
        // Sits between the two fields: the address ends at 16 + 105 = 121 and the port begins at
        // 129. Its y of 42 is near the fields' own top of 40, not on the caption row.
        Caption(panel, QStringLiteral(":"), 123, 42, 6);
        EditNumeric_Afegir(Reg, panel, nom + QStringLiteral("-xdata-port"), QStringLiteral("Port"),
                           localhost ? QStringLiteral("8989") : QStringLiteral("2001"), 129, 22, 40, false,
                           0);
        // These three come from the caller and replace the stored ones at every build, while the
        // address and port above keep what the user entered.
        Reg.WriteString(S(nom + QStringLiteral("-xdata-descripcio")), S(descripcio));
        Reg.WriteString(S(nom + QStringLiteral("-xdata-url")), S(sub_url));
        Reg.WriteInteger(S(nom + QStringLiteral("-xdata-control-interval-seg")), control_interval_seg);
        PlaceInComponents(panel);
        Reg.CloseKey();
    });
}

void TFAppConfig::XData_Afegir(const QString &nom, const QString &descripcio, const QString &sub_url,
                               const QString &database_type, const QString &database_name,
                               const QString &database_port, int control_interval_seg) {
    Rethrown([&] {
        TAPIRegistry Reg(AppConfFolder, true);
        QFrame *panel = CrearPanel(LB_components, descripcio, 73);
        Edit_Afegir(Reg, panel, nom + QStringLiteral("-xdata-ip"), QStringLiteral("IP"), IPLocal(), 16, 22,
                    105, false);
        Caption(panel, QStringLiteral(":"), 123, 42, 6);
        EditNumeric_Afegir(Reg, panel, nom + QStringLiteral("-xdata-port"), QStringLiteral("Port"),
                           QStringLiteral("2001"), 129, 22, 40, false, 0);
        Edit_Afegir(Reg, panel, nom + QStringLiteral("-xdata-database-user"), QStringLiteral("Database User"),
                    QStringLiteral("root"), 176, 22, 129, false);
        // Masked, hence stored scrambled. Its default is empty, so nothing is written until a
        // password is typed.
        Edit_Afegir(Reg, panel, nom + QStringLiteral("-xdata-database-password"),
                    QStringLiteral("Database Password"), QString(), 312, 22, 129, true);
        Reg.WriteString(S(nom + QStringLiteral("-xdata-descripcio")), S(descripcio));
        Reg.WriteString(S(nom + QStringLiteral("-xdata-url")), S(sub_url));
        Reg.WriteInteger(S(nom + QStringLiteral("-xdata-control-interval-seg")), control_interval_seg);
        // The database type, name and port have no field in the panel; the caller's values are
        // written over the stored ones at every build.
        Reg.WriteString(S(nom + QStringLiteral("-xdata-database-type")), S(database_type));
        Reg.WriteString(S(nom + QStringLiteral("-xdata-database-name")), S(database_name));
        Reg.WriteString(S(nom + QStringLiteral("-xdata-database-port")), S(database_port));
        PlaceInComponents(panel);
        Reg.CloseKey();
    });
}

QFrame *TFAppConfig::API_Panel(const QString &descripcio, double h) {
    QFrame *panel = nullptr;
    Rethrown([&] {
        TAPIRegistry Reg(AppConfFolder, true);
        // Heights may be fractional here and are rounded to the nearest whole number, so 54.5
        // becomes 55. The panel comes back hidden and empty.
        panel = CrearPanel(LB_components, descripcio, qRound(h));
        Reg.CloseKey();
    });
    return panel;
}

void TFAppConfig::API_BasicAuthenticator(const QString &nom, const QString &descripcio, const QString &tipus,
                                         int doc_height, const QString &doc_text, const QString &_url_key,
                                         const QString &_url_desc, const QString &_username_key,
                                         const QString &_username_desc, const QString &_password_key,
                                         const QString &_password_desc) {
    Rethrown([&] {
        TAPIRegistry Reg(AppConfFolder, true);
        // The type box adds a row of 43, the difference between 159 and 116 and also the dy that
        // shifts the other fields. With types and a text of 40 the height is 199 and the URL
        // caption starts at 22 + 43 = 65.
        int h = tipus.isEmpty() ? 116 : 159;
        if (doc_height > 0)
            h += doc_height;
        // The cast holds because CrearPanel makes a TSettingsPanel for every panel; it must be
        // revisited if that changes.
        auto *panel = static_cast<TSettingsPanel *>(CrearPanel(LB_components, descripcio, h));
        int dy = 0;
        if (!tipus.isEmpty()) {
            ComboBox_Afegir(Reg, panel, nom + QStringLiteral("-api-type"), QStringLiteral("Type"), tipus, 16,
                            22, 150);
            dy = 43;
        }
        // The caller's keys are appended to the name as they are, so any separator has to be part
        // of the key.
        Edit_Afegir(Reg, panel, nom + _url_key, _url_desc, QStringLiteral("https://"), 16, 22 + dy, 289,
                    false);
        Edit_Afegir(Reg, panel, nom + _username_key, _username_desc, QString(), 16, 66 + dy, 105, false);
        Edit_Afegir(Reg, panel, nom + _password_key, _password_desc, QString(), 128, 66 + dy, 177, true);
        if (doc_height > 0) {
            auto *doc = new QLabel(doc_text, panel);
            doc->setWordWrap(true);
            doc->setAlignment(Qt::AlignTop | Qt::AlignLeft);
            // The label is 6 lower than the room added for it, and it hangs from the bottom edge,
            // so the field rows above keep their positions.
            panel->AnchorBottom(doc, doc_height - 6, 16, 16, 7);
        }
        PlaceInComponents(panel);
        Reg.CloseKey();
    });
}

void TFAppConfig::API_OAuth2(const QString &nom, const QString &descripcio, const QString &tipus) {
    (void)tipus;
    Rethrown([&] {
        TAPIRegistry Reg(AppConfFolder, true);
        // The height follows from the last row: its caption is at 109, its field runs from 127 to
        // 149, and 10 remain below.
        QFrame *panel = CrearPanel(LB_components, descripcio, 159);
        Edit_Afegir(Reg, panel, nom + QStringLiteral("-api-url"), QStringLiteral("URL"),
                    QStringLiteral("https://"), 16, 22, 289, false);
        Edit_Afegir(Reg, panel, nom + QStringLiteral("-api-oauth2-grant-type"), QStringLiteral("Grant Type"),
                    QString(), 315, 22, 149, false);
        Edit_Afegir(Reg, panel, nom + QStringLiteral("-api-oauth2-client-id"), QStringLiteral("Client Id."),
                    QString(), 16, 66, 448, false);
        Edit_Afegir(Reg, panel, nom + QStringLiteral("-api-oauth2-client-secret"),
                    QStringLiteral("Client Secret"), QString(), 16, 109, 448, true);
        PlaceInComponents(panel);
        Reg.CloseKey();
    });
}

void TFAppConfig::API_Field(const QString &nom, const QString &descripcio, const QString &default_) {
    Rethrown([&] {
        TAPIRegistry Reg(AppConfFolder, true);
        QFrame *panel = CrearPanel(LB_components, descripcio, 55);
        // The value name is the given name itself, without a suffix, and the panel's heading
        // stands in for a caption.
        Edit_Afegir(Reg, panel, nom, QString(), default_, 16, 22, 289, false);
        PlaceInComponents(panel);
        Reg.CloseKey();
    });
}

void TFAppConfig::API_FieldNumeric(const QString &nom, const QString &descripcio, const QString &default_,
                                   int max_length) {
    Rethrown([&] {
        TAPIRegistry Reg(AppConfFolder, true);
        QFrame *panel = CrearPanel(LB_components, descripcio, 55);
        EditNumeric_Afegir(Reg, panel, nom, QString(), default_, 16, 22, 289, false, max_length);
        PlaceInComponents(panel);
        Reg.CloseKey();
    });
}

void TFAppConfig::API_FieldBool(const QString &nom, const QString &descripcio, const QString &text_checkbox,
                                bool default_) {
    Rethrown([&] {
        TAPIRegistry Reg(AppConfFolder, true);
        QFrame *panel = CrearPanel(LB_components, descripcio, 55);
        CheckBox_Afegir(Reg, panel, nom, text_checkbox, default_, 16, 22, 289);
        PlaceInComponents(panel);
        Reg.CloseKey();
    });
}

void TFAppConfig::API_OpenDialogField(const QString &nom, const QString &descripcio, const QString &default_,
                                      TOpenDialog_File_or_Directory open_dialog) {
    Rethrown([&] {
        TAPIRegistry Reg(AppConfFolder, true);
        QFrame *panel = CrearPanel(LB_components, descripcio, 72);
        // The button is 38 high and starts at 22, so it ends at 60 in a panel of 72.
        OpenDialog_Afegir(Reg, panel, nom, default_, 16, 22, 289, open_dialog);
        PlaceInComponents(panel);
        Reg.CloseKey();
    });
}

QTabWidget *TFAppConfig::NewMultiTabControl(const QString &nom, const QString &descripcio, int height) {
    auto *tc = new QTabWidget(componentsContent_);
    tc->setObjectName(nom);
    // Here the tag is only the prefix of the value names; the page builders add a suffix and the
    // entry number to it.
    tc->setProperty(kTag, nom);
    tc->setProperty(kTagNumber, 0);
    // A tab control has no heading like a settings panel, so the description appears as its
    // tooltip. It is also not entered in panelSettings_.
    tc->setToolTip(descripcio);
    tc->setFixedHeight(height);
    return tc;
}

void TFAppConfig::API_Multi_OAuth2(const QString &nom, const QString &descripcio, const QString &tipus) {
    Rethrown([&] {
        TAPIRegistry Reg(AppConfFolder, true);
        QTabWidget *tc = NewMultiTabControl(nom, descripcio, 179);
        tc->setProperty(kTipus, tipus);
        API_Multi_OAuth2_AddTTabItem(Reg, tc, 1);
        // The first empty name ends the list. With names stored for 1, 2 and 4, pages 1 and 2 are
        // built and 4 is not reached. A page added with "+" has an empty name at first, so it
        // returns at the next build only once it has been named.
        for (int i = 2; !Reg.ReadString(S(nom + QStringLiteral("-api-name-") + QString::number(i))).empty();
             ++i)
            API_Multi_OAuth2_AddTTabItem(Reg, tc, i);
        // "+" and "-" must stay the last two tabs in this order, because MultiTabControlChange
        // recognises them by position alone.
        tc->addTab(new QWidget(), QStringLiteral("+"));
        tc->addTab(new QWidget(), QStringLiteral("-"));
        // Connected after the pages are in, since adding the first page already changes the
        // current one.
        connect(tc, &QTabWidget::currentChanged, this,
                [this, tc] { errorreport::Guarded([&] { API_Multi_OAuth2_TabControlChange(tc); }); });
        PlaceInComponents(tc);
        Reg.CloseKey();
    });
}

void TFAppConfig::API_Multi_IPPort(const QString &nom, const QString &descripcio, const QString &tipus) {
    Rethrown([&] {
        TAPIRegistry Reg(AppConfFolder, true);
        QTabWidget *tc = NewMultiTabControl(nom, descripcio, 96);
        tc->setProperty(kTipus, tipus);
        API_Multi_IPPort_AddTTabItem(Reg, tc, tipus, 1);
        // Here the address decides whether an entry exists. A new page stores its default address
        // at once, so it is built again next time even if the user changes nothing.
        for (int i = 2; !Reg.ReadString(S(nom + QStringLiteral("-api-ip-") + QString::number(i))).empty();
             ++i)
            API_Multi_IPPort_AddTTabItem(Reg, tc, tipus, i);
        tc->addTab(new QWidget(), QStringLiteral("+"));
        tc->addTab(new QWidget(), QStringLiteral("-"));
        connect(tc, &QTabWidget::currentChanged, this,
                [this, tc] { errorreport::Guarded([&] { API_Multi_IPPort_TabControlChange(tc); }); });
        PlaceInComponents(tc);
        Reg.CloseKey();
    });
}

QWidget *TFAppConfig::API_Multi_OAuth2_AddTTabItem(TAPIRegistry &Reg, QTabWidget *tc, int i) {
    const QString nom = tc->property(kTag).toString();
    const QString n = QString::number(i);
    // Made without a parent; addTab hands it to the tab control once its fields are in.
    auto *page = new QWidget();
    Edit_Afegir(Reg, page, nom + QStringLiteral("-api-name-") + n, QStringLiteral("Name"), QString(), 16, 11,
                100, false);
    Edit_Afegir(Reg, page, nom + QStringLiteral("-api-url-") + n, QStringLiteral("URL"),
                QString::fromLatin1(kDefaultOAuth2Url), 126, 11, 164, false);
    Edit_Afegir(Reg, page, nom + QStringLiteral("-api-oauth2-grant-type-") + n, QStringLiteral("Grant Type"),
                QString(), 300, 11, 164, false);
    Edit_Afegir(Reg, page, nom + QStringLiteral("-api-oauth2-client-id-") + n, QStringLiteral("Client Id."),
                QString(), 16, 55, 448, false);
    Edit_Afegir(Reg, page, nom + QStringLiteral("-api-oauth2-client-secret-") + n,
                QStringLiteral("Client Secret"), QString(), 16, 98, 448, true);
    // The label must remain the bare number: on removal MultiTabControlChange reads it back to
    // form the name of the value to empty. The page goes to the very end, and the "+" branch then
    // moves it into place.
    tc->addTab(page, n);
    return page;
}

QWidget *TFAppConfig::API_Multi_IPPort_AddTTabItem(TAPIRegistry &Reg, QTabWidget *tc, const QString &tipus,
                                                   int i) {
    const QString nom = tc->property(kTag).toString();
    const QString n = QString::number(i);
    auto *page = new QWidget();
    Edit_Afegir(Reg, page, nom + QStringLiteral("-api-ip-") + n, QStringLiteral("IP"),
                QStringLiteral("192.168.1.10"), 16, 11, 100, false);
    Edit_Afegir(Reg, page, nom + QStringLiteral("-api-port-") + n, QStringLiteral("Port"),
                QStringLiteral("9922"), 126, 11, 60, false);
    // With an empty type list the page has no type box and no type value is read.
    if (!tipus.isEmpty())
        ComboBox_Afegir(Reg, page, nom + QStringLiteral("-api-type-") + n, QStringLiteral("Type"), tipus, 196,
                        11, 100);
    tc->addTab(page, n);
    return page;
}

void TFAppConfig::API_Multi_OAuth2_TabControlChange(QTabWidget *tc) {
    MultiTabControlChange(tc, true);
}

void TFAppConfig::API_Multi_IPPort_TabControlChange(QTabWidget *tc) {
    MultiTabControlChange(tc, false);
}

void TFAppConfig::MultiTabControlChange(QTabWidget *tc, bool oauth2) {
    // The handler's own page changes (tag number -1) end here.
    if (tc->property(kTagNumber).toInt() == -1)
        return;
    // The count includes "+" and "-": with three entries it is 5, "+" has index 3 and "-" has
    // index 4. Selecting an entry's own tab ends here.
    const int count = tc->count();
    const int current = tc->currentIndex();
    if (count < 2 || (current != count - 1 && current != count - 2))
        return;
    const QString nom = tc->property(kTag).toString();
    Rethrown([&] {
        TAPIRegistry Reg(AppConfFolder, true);
        // Removing, moving and selecting pages below emits currentChanged again, and the mark
        // makes those nested calls return at once. Reset clears it on every way out, exceptions
        // included; otherwise the tabs would stop responding.
        tc->setProperty(kTagNumber, -1);
        struct Reset {
            QTabWidget *tc;
            ~Reset() { tc->setProperty(kTagNumber, 0); }
        } reset{tc};
        if (current == count - 1) {
            // "-": remove the last entry and empty its key value, which ends the list at the
            // next build. Entry 1 is always built, so it stays.
            const int entries = count - 2;
            if (entries > 1) {
                // With a count of 5 this is index 2, the tab labelled "3", whichever entry was
                // shown before. Only its name or address is emptied; its other values stay stored
                // and reappear if entry 3 is added again.
                const int index = count - 3;
                const QString number = tc->tabText(index);
                QWidget *page = tc->widget(index);
                // removeTab only takes the page out and does not delete it. The deletion is
                // deferred because this code runs inside a signal of the tab control.
                tc->removeTab(index);
                page->deleteLater();
                Reg.WriteString(
                    S(nom + (oauth2 ? QStringLiteral("-api-name-") : QStringLiteral("-api-ip-")) + number),
                    "");
            }
            Reg.CloseKey();
            // Leaves "-" so that it can be chosen again: currentChanged is not emitted for a tab
            // that is already current.
            tc->setCurrentIndex(0);
        } else {
            // "+": the next entry, in front of "+" and "-".
            const int number = count - 1;
            if (oauth2)
                API_Multi_OAuth2_AddTTabItem(Reg, tc, number);
            else
                API_Multi_IPPort_AddTTabItem(Reg, tc, tc->property(kTipus).toString(), number);
            tc->tabBar()->moveTab(tc->count() - 1, count - 2);
            tc->setCurrentIndex(count - 2);
            Reg.CloseKey();
        }
    });
}
