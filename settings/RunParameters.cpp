#include "settings/RunParameters.h"

#include "Generics/APIRegistry.h"
#include "Generics/Parameters.h"
#include "Generics/SettingsCatalogue.h"
#include "Generics/StrUtils.h"
#include "settings/ErrorReport.h"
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
#include <string>
#include <string_view>

namespace {

QString Q(const std::string &s) {
    return QString::fromStdString(s);
}
std::string S(const QString &s) {
    return s.toStdString();
}

const catalogue::TSetting &SettingOf(const QObject *field) {
    return catalogue::Get(S(field->property("setting").toString()));
}

QString CaptionOf(const catalogue::TSetting &s) {
    return QString::fromUtf8(*s.caption ? s.caption : s.name);
}

// "empty = 60": what an empty field stands for.
QString DefaultPrompt(const catalogue::TSetting &s) {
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

bool IsCheckBox(const catalogue::TSetting &s) {
    return s.kind == catalogue::TKind::Integer && s.rule == catalogue::TRule::Range && s.minimum == 0 &&
           s.maximum == 1;
}

} // namespace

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
    };
    static const std::vector<TField> fields = [] {
        static std::deque<std::string> names; // the derived control names live as long as the table
        std::vector<TField> rows;
        for (const char *setting : kSettings) {
            const catalogue::TSetting &s = catalogue::Get(setting);
            std::string name = "E_" + std::string(s.name);
            std::replace(name.begin(), name.end(), '-', '_');
            names.push_back(std::move(name));
            rows.push_back({s.name, names.back().c_str(), *s.caption ? s.caption : s.name});
        }
        return rows;
    }();
    return fields;
}

TRunParameters::TRunParameters(QWidget *parent, QVBoxLayout *page, TMnemonics &mnemonics) : QObject(parent) {
    L_run_parameters = SectionLabel(parent, QStringLiteral("L_run_parameters"),
                                    QStringLiteral("Synchronisation parameters"));
    R_run_parameters = GroupFrame(parent, QStringLiteral("R_run_parameters"));
    QFormLayout *form = ParameterForm(R_run_parameters);
    // Digits and a sign: what no integer holds cannot be typed (a sign can, for its rule to say).
    const QRegularExpression integer(QStringLiteral("\\s*-?\\d*\\s*"));

    for (const TField &f : Fields()) {
        const catalogue::TSetting &s = catalogue::Get(f.setting);
        const QString name = QString::fromLatin1(f.name);
        auto *caption = new QLabel(CaptionOf(s));
        caption->setMinimumWidth(170);
        auto *row = new QHBoxLayout();
        row->setSpacing(6);
        QWidget *field = nullptr;
        if (s.rule == catalogue::TRule::Choice) {
            auto *list = new QComboBox();
            for (const std::string &choice : strutil::Split(s.choices, '|'))
                list->addItem(Q(choice));
            connect(list, &QComboBox::activated, this,
                    [this, list](int index) { errorreport::Guarded([&] { Chosen(list, index); }); });
            lists_.push_back(list);
            if (s.name == std::string_view(catalogue::leaver_action))
                E_leaver_action = list;
            field = list;
            row->addWidget(list);
            row->addStretch(1);
        } else if (IsCheckBox(s)) {
            auto *box = new QCheckBox();
            box->setAccessibleName(CaptionOf(s));
            connect(box, &QCheckBox::clicked, this,
                    [this, box] { errorreport::Guarded([&] { Toggled(box); }); });
            boxes_.push_back(box);
            if (s.name == std::string_view(catalogue::write_unchanged_users))
                E_write_unchanged_users = box;
            field = box;
            row->addWidget(box);
            row->addStretch(1);
        } else {
            auto *edit = new QLineEdit();
            edit->setPlaceholderText(DefaultPrompt(s));
            if (s.kind == catalogue::TKind::Integer)
                edit->setValidator(new QRegularExpressionValidator(integer, edit));
            edits_.push_back(edit);
            connect(edit, &QLineEdit::textChanged, this, [this, edit] { Check(edit); });
            connect(edit, &QLineEdit::textEdited, this,
                    [edit] { edit->setProperty("loadProblem", QString()); });
            connect(edit, &QLineEdit::editingFinished, this,
                    [this, edit] { errorreport::Guarded([&] { Commit(edit); }); });
            field = edit;
            if (s.rule == catalogue::TRule::Path) {
                auto *choose = new QPushButton(QStringLiteral("..."));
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
            } else {
                edit->setFixedWidth(110);
                row->addWidget(edit);
                if (*s.unit)
                    row->addWidget(new QLabel(QString::fromLatin1(s.unit)));
                row->addStretch(1);
            }
        }
        field->setObjectName(name);
        field->setProperty("setting", QString::fromLatin1(s.name));
        SetHelp(field, SettingTip(s, !IsCheckBox(s)));
        mnemonics.Caption(caption, field);
        form->addRow(caption, WithProblemLine(field, row));
        controls_.push_back(field);
    }

    page->addSpacing(4);
    page->addWidget(L_run_parameters);
    page->addWidget(R_run_parameters);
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

void TRunParameters::Load() {
    TAPIRegistry reg(AppConfFolder, true);
    for (QLineEdit *edit : edits_) {
        const catalogue::TSetting &s = SettingOf(edit);
        QString shown;
        QVariant stored = QString();
        QString problem;
        try {
            if (reg.ValueExists(s.name)) {
                shown = s.kind == catalogue::TKind::Integer ? QString::number(reg.ReadInteger(s.name))
                                                            : Q(reg.ReadString(s.name));
                stored = shown;
            }
        } catch (const std::exception &e) {
            // Say so, show the text stored when there is one, and store the field's value (in its
            // type) when it is left.
            problem = Unreadable(s, e);
            stored = QVariant();
            try {
                shown = Q(reg.ReadString(s.name));
            } catch (const std::exception &) {
                shown.clear();
            }
        }
        edit->setProperty("stored", stored);
        edit->setProperty("loadProblem", problem);
        edit->setText(shown);
        Check(edit);
    }

    for (QComboBox *list : lists_) {
        const catalogue::TSetting &s = SettingOf(list);
        QString problem;
        try {
            const std::string value = catalogue::ReadText(reg, s.name); // the default when absent
            list->setCurrentIndex(list->findText(Q(value)));
        } catch (const std::exception &) {
            // A stored value that is none of the choices: nothing is chosen until the operator does.
            list->setCurrentIndex(-1);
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
                problem = Refusal(s, std::to_string(reg.ReadInteger(s.name)));
            } catch (const std::exception &) {
                problem = Unreadable(s, e);
            }
        }
        box->setChecked(checked);
        MarkProblem(box, problem);
    }
    reg.CloseKey();
    loaded_ = true;
}

void TRunParameters::Check(QLineEdit *edit) {
    const std::string text = S(edit->text().trimmed());
    QString problem = edit->property("loadProblem").toString();
    if (!text.empty()) {
        try {
            catalogue::CheckValue(SettingOf(edit), text);
        } catch (const std::exception &) {
            problem = Refusal(SettingOf(edit), text);
        }
    }
    MarkProblem(edit, problem);
}

void TRunParameters::Commit(QLineEdit *edit) {
    // Fields never loaded hold nothing of the store's: committing them would remove its values.
    if (!loaded_)
        return;
    const catalogue::TSetting &s = SettingOf(edit);
    const QString text = edit->text().trimmed();
    const QVariant stored = edit->property("stored");
    if (stored.isValid() && stored.toString() == text)
        return;
    std::string value;
    try {
        value = text.isEmpty() ? std::string() : catalogue::CheckValue(s, S(text));
    } catch (const std::exception &) {
        Check(edit); // stays marked with its rule; the stored value stays as it was
        return;
    }
    if (value.empty()) {
        TAPIRegistry reg(AppConfFolder, true);
        reg.DeleteValue(s.name);
        reg.CloseKey();
    } else if (s.kind == catalogue::TKind::Integer) {
        TAPIRegistry::SetInteger(AppConfFolder, s.name, strutil::ParseInt32(value));
    } else {
        TAPIRegistry::SetString(AppConfFolder, s.name, value);
    }
    edit->setProperty("stored", Q(value));
    edit->setProperty("loadProblem", QString());
    if (edit->text() != Q(value))
        edit->setText(Q(value)); // as stored: "060" is 60
    Check(edit);
}

void TRunParameters::CommitPending() {
    for (QLineEdit *edit : edits_)
        Commit(edit);
}

bool TRunParameters::IsUnstored(const QLineEdit *edit) const {
    const QString text = edit->text().trimmed();
    const QVariant stored = edit->property("stored");
    if (!loaded_ || text.isEmpty() || (stored.isValid() && stored.toString() == text))
        return false;
    try {
        catalogue::CheckValue(SettingOf(edit), S(text));
        return false;
    } catch (const std::exception &) {
        return true;
    }
}

QStringList TRunParameters::Unstored() const {
    QStringList lines;
    for (const QLineEdit *edit : edits_)
        if (IsUnstored(edit))
            lines << ProblemOf(edit);
    return lines;
}

QWidget *TRunParameters::FirstUnstored() const {
    for (QLineEdit *edit : edits_)
        if (IsUnstored(edit))
            return edit;
    return nullptr;
}

void TRunParameters::Chosen(QComboBox *list, int index) {
    if (index < 0)
        return;
    TAPIRegistry::SetString(AppConfFolder, SettingOf(list).name, S(list->itemText(index)));
    MarkProblem(list, QString());
}

void TRunParameters::Toggled(QCheckBox *box) {
    TAPIRegistry::SetInteger(AppConfFolder, SettingOf(box).name, box->isChecked() ? 1 : 0);
    MarkProblem(box, QString());
}

void TRunParameters::ChoosePath(QLineEdit *edit) {
    const catalogue::TSetting &s = SettingOf(edit);
    const QFileInfo current(edit->text().trimmed());
    const bool metrics = s.name == std::string_view(catalogue::metrics_file);
    auto *dialog = new QFileDialog(edit->window(), QStringLiteral("Select ") + CaptionOf(s),
                                   current.fileName().isEmpty() ? QString() : current.absolutePath(),
                                   metrics ? QStringLiteral("Prometheus text files (*.prom);;All Files (*)")
                                           : QStringLiteral("All Files (*)"));
    dialog->setObjectName(QStringLiteral("OD_") + edit->objectName().mid(2));
    // The service writes the file: it need not exist yet, and is replaced every cycle.
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setOption(QFileDialog::DontConfirmOverwrite, true);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    if (!current.fileName().isEmpty())
        dialog->selectFile(current.absoluteFilePath());
    connect(dialog, &QFileDialog::fileSelected, this, [this, edit](const QString &file) {
        errorreport::Guarded([&] {
            edit->setText(QDir::toNativeSeparators(file));
            Commit(edit);
        });
    });
    dialog->open();
}
