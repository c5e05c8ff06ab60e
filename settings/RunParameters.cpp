/*
 * Builds one control for each row of Fields() and carries its value between the page and the
 * registry store. Each control holds its catalogue name in the "setting" property, and SettingOf()
 * uses that to find the rule, type and caption again. A text field also remembers the "stored"
 * text and a "loadProblem": Load() sets them, Check() marks the field from them, and Commit()
 * writes only when the text differs from "stored". Lists and check boxes keep no such memory and
 * write as soon as the user changes them. Commit() does nothing until Load() has run once.
 */
#include "settings/RunParameters.h"

#include "Generics/APIRegistry.h"
#include "Generics/Crypt.h"
#include "Generics/Parameters.h"
#include "Generics/SettingsCatalogue.h"
#include "Generics/StrUtils.h"
#include "settings/AppConfig.h"
#include "settings/ErrorReport.h"
#include "settings/PasswordShowButton.h"
#include "settings/SettingsWidgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include <algorithm>
#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace {

QString Q(const std::string &s) {
    return QString::fromStdString(s);
}
std::string S(const QString &s) {
    return s.toStdString();
}

// The control must already have its "setting" property, so the property is set before any signal
// or load can lead here.
const catalogue::TSetting &SettingOf(const QObject *field) {
    return catalogue::Get(S(field->property("setting").toString()));
}

// An entry with an empty caption is shown under its name. The caption pointer itself is
// dereferenced, so it must not be null.
QString CaptionOf(const catalogue::TSetting &s) {
    return QString::fromUtf8(*s.caption ? s.caption : s.name);
}

// "empty = 60": what an empty field stands for.
QString DefaultPrompt(const catalogue::TSetting &s) {
    // An integer without a numeric default falls through to the text default, and with neither the
    // prompt reads "empty = none".
    if (s.kind == catalogue::TKind::Integer && s.defaultInteger)
        return QStringLiteral("empty = %1").arg(*s.defaultInteger);
    return *s.defaultText ? QStringLiteral("empty = ") + QString::fromLatin1(s.defaultText)
                          : QStringLiteral("empty = none");
}

QString Refusal(const catalogue::TSetting &s, const std::string &value) {
    return Q(catalogue::RefusalText(S(CaptionOf(s)), s, value));
}

QString Unreadable(const catalogue::TSetting &s, const std::exception &e) {
    return CaptionOf(s) + QStringLiteral(": the stored value cannot be read (") +
           QString::fromUtf8(e.what()) + QStringLiteral(")");
}

// The field's text as its value: a secret as typed (blanks may belong to it), the rest trimmed.
QString TextOf(const QLineEdit *edit) {
    const QString text = edit->text();
    return SettingOf(edit).secret ? text : text.trimmed();
}

// What a field's text stores (empty: the value is removed); nullopt when its rule refuses it.
std::optional<std::string> StorableValue(const catalogue::TSetting &s, const std::string &text) {
    // Tested before any rule, so an empty field is never refused. The empty string tells Commit()
    // to delete the value, while nullopt tells it to leave the store alone.
    if (text.empty())
        return std::string();
    // A secret skips the catalogue's rule; what decides is whether TCrypt can encode the text.
    if (s.secret)
        return TCrypt::CanEncode(text) ? std::optional<std::string>(text) : std::nullopt;
    try {
        // The result may be spelled differently from the text typed, which is why Commit() goes on
        // with this value and not with the field's text.
        return catalogue::CheckValue(s, text);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

// Why a text is refused, in the words of the field's caption; a secret's text is never repeated.
QString RefusalOf(const catalogue::TSetting &s, const std::string &text) {
    return s.secret ? CaptionOf(s) + QStringLiteral(": ") + TFAppConfig::kSecretRefusedText
                    : Refusal(s, text);
}

// Just the range 0 to 1 qualifies, because Toggled() can store no other numbers. A range of 0 to 2
// gets a text field.
bool IsCheckBox(const catalogue::TSetting &s) {
    return s.kind == catalogue::TKind::Integer && s.rule == catalogue::TRule::Range && s.minimum == 0 &&
           s.maximum == 1;
}

} // namespace

// The table is built on the first call and kept until the program ends, so references to it and
// the pointers in its rows can be held.
const std::vector<TRunParameters::TField> &TRunParameters::Fields() {
    // One row per field, in the order of the page; the rest comes from the catalogue.
    static const char *const kSettings[] = {
        catalogue::leaver_action,
        catalogue::write_unchanged_users,
        catalogue::delete_brake_count,
        catalogue::delete_brake_percent,
        catalogue::delete_brake_min,
        catalogue::bs2_api_timeout,
        catalogue::vorlan_api_total_timeout,
        catalogue::log_retention_days,
        catalogue::bs2_page_size,
        catalogue::bs2_connections,
        catalogue::metrics_file,
        // Last: the captions above keep the Alt+letters they had.
        catalogue::leaver_delete_after_days,
        catalogue::orphan_action,
        // The alerts' group, below the others.
        catalogue::alert_after_failures,
        catalogue::alert_command,
        catalogue::alert_smtp_url,
        catalogue::alert_smtp_user,
        catalogue::alert_smtp_password,
        catalogue::alert_smtp_ca_file,
        catalogue::alert_mail_from,
        catalogue::alert_mail_to,
        catalogue::alert_site,
    };
    static const std::vector<TField> fields = [] {
        // A deque does not move its elements on push_back, so the c_str() pointers already placed
        // in the rows stay valid. A vector could move the strings as it grows and leave those
        // pointers dangling.
        static std::deque<std::string> names; // the derived control names live as long as the table
        std::vector<TField> rows;
        for (const char *setting : kSettings) {
            const catalogue::TSetting &s = catalogue::Get(setting);
            // A setting named "a-b" gets the control name "E_a_b". Other code cuts the first two
            // characters off again to name the button and the dialog that belong to a field.
            std::string name = "E_" + std::string(s.name);
            std::replace(name.begin(), name.end(), '-', '_');
            names.push_back(std::move(name));
            rows.push_back({s.name, names.back().c_str(), *s.caption ? s.caption : s.name});
        }
        return rows;
    }();
    return fields;
}

// The controls are created empty and loaded_ stays false, so nothing can be committed from them
// until Load() is called.
TRunParameters::TRunParameters(QWidget *parent, QVBoxLayout *page, TMnemonics &mnemonics) : QObject(parent) {
    L_run_parameters = SectionLabel(parent, QStringLiteral("L_run_parameters"),
                                    QStringLiteral("Synchronisation parameters"));
    R_run_parameters = GroupFrame(parent, QStringLiteral("R_run_parameters"));
    L_alerts = SectionLabel(parent, QStringLiteral("L_alerts"), QStringLiteral("Alerts"));
    R_alerts = GroupFrame(parent, QStringLiteral("R_alerts"));
    QFormLayout *runForm = ParameterForm(R_run_parameters);
    QFormLayout *alertForm = ParameterForm(R_alerts);

    for (const TField &f : Fields()) {
        const catalogue::TSetting &s = catalogue::Get(f.setting);
        const bool alert = s.group == catalogue::TGroup::Alerts;
        auto *caption = new QLabel(CaptionOf(s));
        // The two groups are separate form layouts, which size their caption columns
        // independently. The common minimum lines them up as long as no caption is wider.
        caption->setMinimumWidth(170);
        auto *row = new QHBoxLayout();
        row->setSpacing(6);
        QWidget *field = nullptr;
        // The choice rule is tested first, so an entry with choices becomes a list whatever its
        // kind is.
        if (s.rule == catalogue::TRule::Choice) {
            auto *list = new QComboBox();
            // The choices are one string parted by "|": "a|b" gives the two items a and b. The
            // item text is itself the stored value, so it must not be reworded for display.
            for (const std::string &choice : strutil::Split(s.choices, '|'))
                list->addItem(Q(choice));
            // The activated signal comes from the user's choice and not from setCurrentIndex, so
            // Load() can set the list without writing to the store.
            connect(list, &QComboBox::activated, this,
                    [this, list](int index) { errorreport::Guarded([&] { Chosen(list, index); }); });
            lists_.push_back(list);
            // The string_view makes this a comparison of characters; two plain char pointers would
            // be compared by address.
            if (s.name == std::string_view(catalogue::leaver_action))
                E_leaver_action = list;
            field = list;
            row->addWidget(list);
            row->addStretch(1);
        } else if (IsCheckBox(s)) {
            auto *box = new QCheckBox();
            box->setAccessibleName(CaptionOf(s));
            // The clicked signal is not sent by setChecked, so Load() can tick the box without
            // storing anything.
            connect(box, &QCheckBox::clicked, this,
                    [this, box] { errorreport::Guarded([&] { Toggled(box); }); });
            boxes_.push_back(box);
            if (s.name == std::string_view(catalogue::write_unchanged_users))
                E_write_unchanged_users = box;
            field = box;
            row->addWidget(box);
            row->addStretch(1);
        } else {
            field = NewEdit(f, row);
        }
        // Lists and check boxes get their name and "setting" property here; for a text field this
        // repeats what NewEdit() has set.
        field->setObjectName(QString::fromLatin1(f.name));
        field->setProperty("setting", QString::fromLatin1(s.name));
        SetHelp(field, SettingTip(s, !IsCheckBox(s)));
        // The page's Alt+letters are all taken: the alerts' captions name their fields without one.
        if (alert)
            caption->setBuddy(field);
        else
            mnemonics.Caption(caption, field);
        (alert ? alertForm : runForm)->addRow(caption, WithProblemLine(field, row));
        controls_.push_back(field);
    }

    page->addSpacing(4);
    page->addWidget(L_run_parameters);
    page->addWidget(R_run_parameters);
    page->addSpacing(4);
    page->addWidget(L_alerts);
    page->addWidget(R_alerts);
}

// A text field of the setting in `row`: with "..." for a path, an eye button for a secret.
QLineEdit *TRunParameters::NewEdit(const TField &f, QHBoxLayout *row) {
    const catalogue::TSetting &s = catalogue::Get(f.setting);
    auto *edit = new QLineEdit();
    const QString name = QString::fromLatin1(f.name);
    edit->setObjectName(name);
    edit->setProperty("setting", QString::fromLatin1(s.name));
    edit->setPlaceholderText(DefaultPrompt(s));
    // The pattern also accepts an empty text and a lone "-". That matters because Enter sends
    // editingFinished only for a text the validator accepts, and emptying a field has to reach
    // Commit(). The number of digits is not limited here, so a number that is too large is left to
    // the rule.
    if (s.kind == catalogue::TKind::Integer) {
        // Digits and a sign: what no integer holds cannot be typed (a sign can, for its rule to say).
        edit->setValidator(
            new QRegularExpressionValidator(QRegularExpression(QStringLiteral("\\s*-?\\d*\\s*")), edit));
    }
    // The order of this list is the order of the page, and it decides the order of the lines in
    // Unstored() and which field FirstUnstored() returns.
    edits_.push_back(edit);
    // This signal is also sent by setText, so the mark under the field follows texts set by the
    // program as well as typed ones.
    connect(edit, &QLineEdit::textChanged, this, [this, edit] { Check(edit); });
    // Only the user's editing sends textEdited. LoadEdit() can therefore set a load problem and
    // then the text without losing the problem, and the first keystroke drops it.
    connect(edit, &QLineEdit::textEdited, this, [edit] { edit->setProperty("loadProblem", QString()); });
    // Sent for Enter and again when the focus leaves. The second Commit() finds the text equal to
    // "stored" and returns.
    connect(edit, &QLineEdit::editingFinished, this,
            [this, edit] { errorreport::Guarded([&] { Commit(edit); }); });
    if (s.secret) {
        edit->setEchoMode(QLineEdit::Password);
        auto *show = new TPasswordShowButton(edit);
        show->setObjectName(name + QStringLiteral("_show"));
        connect(show, &QAbstractButton::clicked, this, [show] { TFAppConfig::Btn_password_showClick(show); });
        row->addWidget(edit, 1);
    } else if (s.rule == catalogue::TRule::Path) {
        auto *choose = new QPushButton(QStringLiteral("..."));
        // mid(2) drops the "E_", so the button of a field E_x is called Btn_x.
        choose->setObjectName(QStringLiteral("Btn_") + name.mid(2));
        choose->setToolTip(QStringLiteral("Choose the ") + CaptionOf(s).toLower());
        choose->setFixedWidth(32);
        connect(choose, &QPushButton::clicked, this,
                [this, edit] { errorreport::Guarded([&] { ChoosePath(edit); }); });
        if (s.name == std::string_view(catalogue::metrics_file)) {
            E_metrics_file = edit;
            Btn_metrics_file = choose;
        }
        row->addWidget(edit, 1);
        row->addWidget(choose);
    } else if (s.kind == catalogue::TKind::Integer) {
        edit->setFixedWidth(110);
        row->addWidget(edit);
        if (*s.unit)
            row->addWidget(new QLabel(QString::fromLatin1(s.unit)));
        row->addStretch(1);
    } else {
        row->addWidget(edit, 1); // addresses and names: the row's width
    }
    return edit;
}

QLineEdit *TRunParameters::Edit(const char *setting) const {
    for (QLineEdit *e : edits_)
        if (e->property("setting").toString() == QLatin1String(setting))
            return e;
    return nullptr;
}

QWidget *TRunParameters::Control(const char *setting) const {
    for (QWidget *w : controls_)
        if (w->property("setting").toString() == QLatin1String(setting))
            return w;
    return nullptr;
}

// All fields are read through one open key. Read failures are caught for each field on its own, so
// a bad value marks its field and the others still load.
void TRunParameters::Load() {
    TAPIRegistry reg(AppConfFolder, true);
    for (QLineEdit *edit : edits_)
        LoadEdit(reg, edit);

    for (QComboBox *list : lists_) {
        const catalogue::TSetting &s = SettingOf(list);
        QString problem;
        try {
            const std::string value = catalogue::ReadText(reg, s.name); // the default when absent
            list->setCurrentIndex(list->findText(Q(value)));
        } catch (const std::exception &) {
            // A stored value that is none of the choices: nothing is chosen until the operator does.
            list->setCurrentIndex(-1);
            // Read again without the catalogue's check, because the refusal text quotes the value
            // found. If this read fails too, the value is reported as unreadable.
            std::string stored;
            try {
                stored = reg.ReadString(s.name);
            } catch (const std::exception &e) {
                problem = Unreadable(s, e);
            }
            if (problem.isEmpty())
                problem = Refusal(s, stored);
        }
        MarkProblem(list, problem);
    }

    for (QCheckBox *box : boxes_) {
        const catalogue::TSetting &s = SettingOf(box);
        QString problem;
        bool checked = false;
        try {
            checked = catalogue::ReadInteger(reg, s.name) != 0; // the default when absent
        } catch (const std::exception &e) {
            // Unchecked and said so, until the operator chooses.
            try {
                // A stored 2 that the catalogue refuses can still be read as a plain number, and
                // the message then refuses "2". When the plain read fails as well, the message
                // gives the first error, e.
                problem = Refusal(s, std::to_string(reg.ReadInteger(s.name)));
            } catch (const std::exception &) {
                problem = Unreadable(s, e);
            }
        }
        box->setChecked(checked);
        MarkProblem(box, problem);
    }
    reg.CloseKey();
    // From here on Commit() and IsUnstored() take the fields' texts as the operator's.
    loaded_ = true;
}

void TRunParameters::LoadEdit(TAPIRegistry &reg, QLineEdit *edit) {
    const catalogue::TSetting &s = SettingOf(edit);
    QString shown;
    // A valid but empty QVariant stands for an absent value. It equals an empty field, so leaving
    // that field untouched writes nothing.
    QVariant stored = QString();
    QString problem;
    try {
        if (s.secret) {
            // One that does not unscramble is shown empty and left as it is until one is typed.
            if (reg.ValueExists(s.name)) {
                if (const auto plain = TryUnscrambleStored(reg.ReadString(s.name)))
                    shown = Q(*plain);
                else
                    problem = CaptionOf(s) + QStringLiteral(": ") + Q(DamagedSecretText(s.name));
            }
            // For a secret that did not unscramble this is the empty text, so an untouched field
            // counts as unchanged and the damaged value is not deleted.
            stored = shown;
        } else if (reg.ValueExists(s.name)) {
            shown = s.kind == catalogue::TKind::Integer ? QString::number(reg.ReadInteger(s.name))
                                                        : Q(reg.ReadString(s.name));
            stored = shown;
        }
    } catch (const std::exception &e) {
        // Say so, show the text stored when there is one, and store the field's value (in its
        // type) when it is left. A secret's stored form is never shown, nor removed unasked.
        problem = Unreadable(s, e);
        // An invalid QVariant equals no text, so Commit() writes even when the field was not
        // edited. If an integer setting holds the text 90 and cannot be read as a number, leaving
        // the field stores the number 90. A secret gets a valid empty text instead, which keeps
        // Commit() from removing it.
        stored = s.secret ? QVariant(QString()) : QVariant();
        try {
            shown = s.secret ? QString() : Q(reg.ReadString(s.name));
        } catch (const std::exception &) {
            shown.clear();
        }
    }
    // Both properties are set before setText, because setText can run Check() at once and Check()
    // reads "loadProblem".
    edit->setProperty("stored", stored);
    edit->setProperty("loadProblem", problem);
    edit->setText(shown);
    // Needed although textChanged is connected: setText with the text already shown sends no
    // signal, and the new problem would not be marked.
    Check(edit);
}

// Marks the field and writes nothing, so it can run at every keystroke. A refusal by the rule
// takes the place of a load problem; with neither, the problem passed on is empty.
void TRunParameters::Check(QLineEdit *edit) {
    const std::string text = S(TextOf(edit));
    QString problem = edit->property("loadProblem").toString();
    if (!StorableValue(SettingOf(edit), text))
        problem = RefusalOf(SettingOf(edit), text);
    MarkProblem(edit, problem);
}

// Ends in one of four ways: the text is unchanged, it is refused and only marked, it is empty and
// the value is deleted, or it is written in the setting's own type. Calling it again after a
// successful write does nothing.
void TRunParameters::Commit(QLineEdit *edit) {
    // Fields never loaded hold nothing of the store's: committing them would remove its values.
    if (!loaded_)
        return;
    const catalogue::TSetting &s = SettingOf(edit);
    const QString text = TextOf(edit);
    const QVariant stored = edit->property("stored");
    if (stored.isValid() && stored.toString() == text)
        return;
    const std::optional<std::string> storable = StorableValue(s, S(text));
    if (!storable) {
        Check(edit); // stays marked with its rule; the stored value stays as it was
        return;
    }
    const std::string &value = *storable;
    // A secret made of blanks alone does not count as empty, since TextOf() does not trim secrets.
    // In other fields blanks alone delete the value.
    if (value.empty()) {
        TAPIRegistry reg(AppConfFolder, true);
        reg.DeleteValue(s.name);
        reg.CloseKey();
    } else if (s.secret) {
        TAPIRegistry::SetString(AppConfFolder, s.name, ScrambleForStore(value));
    } else if (s.kind == catalogue::TKind::Integer) {
        // The value has passed the catalogue's rule by now, so this only turns its text into the
        // number.
        TAPIRegistry::SetInteger(AppConfFolder, s.name, strutil::ParseInt32(value));
    } else {
        TAPIRegistry::SetString(AppConfFolder, s.name, value);
    }
    // Set after the write, so if writing throws, the old "stored" remains and the next Commit()
    // tries again. For a secret this is the plain text, not the scrambled form, because it is
    // compared with what is typed.
    edit->setProperty("stored", Q(value));
    edit->setProperty("loadProblem", QString());
    // Skipped when the text is the same, as setText moves the cursor to the end and clears the
    // undo history.
    if (edit->text() != Q(value))
        edit->setText(Q(value)); // as stored: "060" is 60
    // Clears the mark of a load problem that was solved without changing the text, a case in which
    // textChanged is not sent.
    Check(edit);
}

// Catches the field that still has the focus and so has not sent editingFinished. Lists and check
// boxes need no part in this, as they have stored their values already.
void TRunParameters::CommitPending() {
    for (QLineEdit *edit : edits_)
        Commit(edit);
}

bool TRunParameters::IsUnstored(const QLineEdit *edit) const {
    const QString text = TextOf(edit);
    const QVariant stored = edit->property("stored");
    // An invalid "stored" counts as different from any text, as it does in Commit().
    if (!loaded_ || (stored.isValid() && stored.toString() == text))
        return false;
    // A changed text that its rule accepts gives false too, although it is not stored yet. The
    // answer is therefore complete only after CommitPending().
    return !StorableValue(SettingOf(edit), S(text));
}

QStringList TRunParameters::Unstored() const {
    QStringList lines;
    for (const QLineEdit *edit : edits_)
        if (IsUnstored(edit))
            lines << ProblemOf(edit);
    return lines;
}

// Uses the same test and order as Unstored(), so it returns a field exactly when that list has
// lines.
QWidget *TRunParameters::FirstUnstored() const {
    for (QLineEdit *edit : edits_)
        if (IsUnstored(edit))
            return edit;
    return nullptr;
}

// An index below 0 means that no item is chosen, and there is no text to store.
void TRunParameters::Chosen(QComboBox *list, int index) {
    if (index < 0)
        return;
    TAPIRegistry::SetString(AppConfFolder, SettingOf(list).name, S(list->itemText(index)));
    MarkProblem(list, QString());
}

// Stores at once and then clears the mark that Load() may have left for an unreadable or refused
// value.
void TRunParameters::Toggled(QCheckBox *box) {
    TAPIRegistry::SetInteger(AppConfFolder, SettingOf(box).name, box->isChecked() ? 1 : 0);
    MarkProblem(box, QString());
}

void TRunParameters::ChoosePath(QLineEdit *edit) {
    const catalogue::TSetting &s = SettingOf(edit);
    // Parsed from the text now in the field, which may be unstored or refused. Without a file name
    // in it, the dialog is given no starting folder and no selection.
    const QFileInfo current(edit->text().trimmed());
    const bool metrics = s.name == std::string_view(catalogue::metrics_file);
    auto *dialog = new QFileDialog(edit->window(), QStringLiteral("Select ") + CaptionOf(s),
                                   current.fileName().isEmpty() ? QString() : current.absolutePath(),
                                   metrics ? QStringLiteral("Prometheus text files (*.prom);;All Files (*)")
                                           : QStringLiteral("All Files (*)"));
    dialog->setObjectName(QStringLiteral("OD_") + edit->objectName().mid(2));
    if (metrics) {
        // The service writes the file: it need not exist yet, and is replaced every cycle.
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setFileMode(QFileDialog::AnyFile);
        dialog->setOption(QFileDialog::DontConfirmOverwrite, true);
    } else {
        // A program or a certificate the service reads: one that exists.
        dialog->setAcceptMode(QFileDialog::AcceptOpen);
        dialog->setFileMode(QFileDialog::ExistingFile);
    }
    // open() returns at once and no pointer to the dialog is kept, so the dialog has to delete
    // itself when it closes.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    if (!current.fileName().isEmpty())
        dialog->selectFile(current.absoluteFilePath());
    connect(dialog, &QFileDialog::fileSelected, this, [this, edit](const QString &file) {
        errorreport::Guarded([&] {
            // setText does not send editingFinished, so the chosen path is committed explicitly in
            // the next step.
            edit->setText(QDir::toNativeSeparators(file));
            Commit(edit);
        });
    });
    dialog->open();
}
