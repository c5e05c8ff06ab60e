#include "settings/RunParameters.h"

#include "Generics/APIRegistry.h"
#include "Generics/Parameters.h"
#include "Generics/SettingsCatalogue.h"
#include "Generics/StrUtils.h"
#include "settings/ErrorReport.h"
#include "settings/SettingsWidgets.h"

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
#include <QVBoxLayout>

#include <exception>
#include <string>

namespace {

const QColor kProblemRed = QColor::fromRgba(0xFFFF0000);

QString Q(const std::string &s) {
    return QString::fromStdString(s);
}
std::string S(const QString &s) {
    return s.toStdString();
}

const catalogue::TSetting &SettingOf(const QObject *field) {
    return catalogue::Get(S(field->property("setting").toString()));
}

// "empty = 60": what an empty field stands for.
QString DefaultPrompt(const catalogue::TSetting &s) {
    if (s.kind == catalogue::TKind::Integer && s.defaultInteger)
        return QStringLiteral("empty = %1").arg(*s.defaultInteger);
    return *s.defaultText ? QStringLiteral("empty = ") + QString::fromLatin1(s.defaultText)
                          : QStringLiteral("empty = none");
}

void Mark(QWidget *field, const QString &problem) {
    const QString before = field->property("problem").toString();
    field->setProperty("problem", problem);
    if (problem == before)
        return;
    field->setStyleSheet(problem.isEmpty() ? QString()
                                           : QStringLiteral("%1 { border: 1px solid #FF0000; }")
                                                 .arg(QString::fromLatin1(field->metaObject()->className())));
    field->setToolTip(problem.isEmpty() ? field->property("help").toString() : problem);
}

} // namespace

const std::vector<TRunParameters::TField> &TRunParameters::Fields() {
    static const std::vector<TField> fields = {
        {catalogue::leaver_action, "E_leaver_action", "Leaver action"},
        {catalogue::delete_brake_count, "E_delete_brake_count", "Deletion brake: count"},
        {catalogue::delete_brake_percent, "E_delete_brake_percent", "Deletion brake: percent"},
        {catalogue::delete_brake_min, "E_delete_brake_min", "Deletion brake: minimum"},
        {catalogue::bs2_api_timeout, "E_bs2_api_timeout", "BioStar 2 time-out"},
        {catalogue::log_retention_days, "E_log_retention_days", "Log retention"},
        {catalogue::metrics_file, "E_metrics_file", "Metrics file"},
    };
    return fields;
}

TRunParameters::TRunParameters(QWidget *parent, QVBoxLayout *page) : QObject(parent) {
    L_run_parameters = SectionLabel(parent, QStringLiteral("L_run_parameters"),
                                    QStringLiteral("Synchronisation parameters"));
    R_run_parameters = GroupFrame(parent, QStringLiteral("R_run_parameters"));
    QFormLayout *form = ParameterForm(R_run_parameters);

    for (const TField &f : Fields()) {
        const catalogue::TSetting &s = catalogue::Get(f.setting);
        auto *caption = new QLabel(QString::fromLatin1(f.caption));
        caption->setMinimumWidth(170);
        auto *row = new QHBoxLayout();
        row->setSpacing(6);
        QWidget *field = nullptr;
        if (s.rule == catalogue::TRule::Choice) {
            E_leaver_action = new QComboBox();
            for (const std::string &choice : strutil::Split(s.choices, '|'))
                E_leaver_action->addItem(Q(choice));
            connect(E_leaver_action, &QComboBox::activated, this,
                    [this](int index) { errorreport::Guarded([&] { LeaverChosen(index); }); });
            field = E_leaver_action;
            row->addWidget(E_leaver_action);
            row->addStretch(1);
        } else {
            auto *edit = new QLineEdit();
            edit->setPlaceholderText(DefaultPrompt(s));
            edits_.push_back(edit);
            connect(edit, &QLineEdit::textChanged, this, [this, edit] { Check(edit); });
            connect(edit, &QLineEdit::textEdited, this,
                    [edit] { edit->setProperty("loadProblem", QString()); });
            connect(edit, &QLineEdit::editingFinished, this,
                    [this, edit] { errorreport::Guarded([&] { Commit(edit); }); });
            field = edit;
            if (s.rule == catalogue::TRule::Path) {
                E_metrics_file = edit;
                Btn_metrics_file = new QPushButton(QStringLiteral("..."));
                Btn_metrics_file->setObjectName(QStringLiteral("Btn_metrics_file"));
                Btn_metrics_file->setToolTip(QStringLiteral("Choose the metrics file"));
                Btn_metrics_file->setFixedWidth(32);
                connect(Btn_metrics_file, &QPushButton::clicked, this,
                        [this] { errorreport::Guarded([this] { Btn_metrics_fileClick(); }); });
                row->addWidget(edit, 1);
                row->addWidget(Btn_metrics_file);
            } else {
                edit->setFixedWidth(110);
                row->addWidget(edit);
                if (*s.unit)
                    row->addWidget(new QLabel(QString::fromLatin1(s.unit)));
                row->addStretch(1);
            }
        }
        field->setObjectName(QString::fromLatin1(f.name));
        field->setProperty("setting", QString::fromLatin1(s.name));
        field->setProperty("help", QString::fromLatin1(s.help));
        field->setToolTip(QString::fromLatin1(s.help));
        caption->setBuddy(field);
        form->addRow(caption, row);
    }

    L_run_problem = new QLabel(parent);
    L_run_problem->setObjectName(QStringLiteral("L_run_problem"));
    L_run_problem->setWordWrap(true);
    QPalette p = L_run_problem->palette();
    p.setColor(QPalette::WindowText, kProblemRed);
    L_run_problem->setPalette(p);
    L_run_problem->hide();

    page->addSpacing(4);
    page->addWidget(L_run_parameters);
    page->addWidget(R_run_parameters);
    page->addWidget(L_run_problem);
}

QLineEdit *TRunParameters::Edit(const char *setting) const {
    for (QLineEdit *e : edits_)
        if (e->property("setting").toString() == QLatin1String(setting))
            return e;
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
            problem = Q("Settings value '" + std::string(s.name) + "' cannot be read: " + e.what());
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

    const catalogue::TSetting &leaver = SettingOf(E_leaver_action);
    QString problem;
    try {
        const std::string value = catalogue::ReadText(reg, leaver.name); // the default when absent
        E_leaver_action->setCurrentIndex(E_leaver_action->findText(Q(value)));
    } catch (const std::exception &e) {
        // A stored value that is none of the choices: nothing is chosen until the operator does.
        E_leaver_action->setCurrentIndex(-1);
        problem = QString::fromUtf8(e.what());
    }
    Mark(E_leaver_action, problem);
    reg.CloseKey();
    loaded_ = true;
    ShowProblems();
}

void TRunParameters::Check(QLineEdit *edit) {
    const std::string text = S(edit->text().trimmed());
    QString problem = edit->property("loadProblem").toString();
    if (!text.empty()) {
        try {
            catalogue::CheckValue(SettingOf(edit), text);
        } catch (const std::exception &e) {
            problem = QString::fromUtf8(e.what());
        }
    }
    Mark(edit, problem);
    ShowProblems();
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

void TRunParameters::LeaverChosen(int index) {
    if (index < 0)
        return;
    TAPIRegistry::SetString(AppConfFolder, SettingOf(E_leaver_action).name,
                            S(E_leaver_action->itemText(index)));
    Mark(E_leaver_action, QString());
    ShowProblems();
}

void TRunParameters::Btn_metrics_fileClick() {
    const QFileInfo current(E_metrics_file->text().trimmed());
    auto *dialog = new QFileDialog(E_metrics_file->window(), QStringLiteral("Select Metrics File"),
                                   current.fileName().isEmpty() ? QString() : current.absolutePath(),
                                   QStringLiteral("Prometheus text files (*.prom);;All Files (*)"));
    dialog->setObjectName(QStringLiteral("OD_metrics_file"));
    // The service writes the file: it need not exist yet, and is replaced every cycle.
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setOption(QFileDialog::DontConfirmOverwrite, true);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    if (!current.fileName().isEmpty())
        dialog->selectFile(current.absoluteFilePath());
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString &file) {
        errorreport::Guarded([&] {
            E_metrics_file->setText(QDir::toNativeSeparators(file));
            Commit(E_metrics_file);
        });
    });
    dialog->open();
}

void TRunParameters::ShowProblems() {
    QStringList problems;
    if (!E_leaver_action->property("problem").toString().isEmpty())
        problems << E_leaver_action->property("problem").toString();
    for (QLineEdit *edit : edits_)
        if (!edit->property("problem").toString().isEmpty())
            problems << edit->property("problem").toString();
    L_run_problem->setText(problems.join(QLatin1Char('\n')));
    L_run_problem->setVisible(!problems.isEmpty());
}
