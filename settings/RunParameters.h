#pragma once

#include <QObject>
#include <QStringList>

#include <vector>

class QCheckBox;
class QComboBox;
class QFrame;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
class QWidget;
class TAPIRegistry;
class TMnemonics;

// The parameters of the service's runs on the parameters page, and its alerts in a group of their
// own below them (the catalogue's alert group; their captions have no Alt+letters, the page has
// none left). Each field follows its settings catalogue entry, which gives its caption, its tooltip, its type
// (integers are stored as numbers), its rule, its choices, its unit and its default (an empty field means the
// default: the value is removed). The kind of field comes from the entry: a list for a choice, a check box
// for an integer from 0 to 1, a field with "..." for a path, and a text field otherwise (one that
// takes digits and a sign only for an integer). A secret is masked, with an eye button that shows
// it, and stored scrambled; an empty one is removed. A field for a new setting is one row of
// Fields().
//
// A typed value is stored when the field is left or Enter is pressed, and when the page is left or
// the window closes, not at every keystroke: typing 90 days of log retention passes through 9, and
// the service acts on what it reads. A value its rule refuses is not stored: the line under its
// field says why, in the words of its caption.
class TRunParameters : public QObject {
    Q_OBJECT
public:
    struct TField {
        const char *setting; // the catalogue's name, which is the stored value's name
        const char *name;    // the control's objectName: "E_" and the name with "_" for "-"
        const char *caption; // the catalogue's caption
    };
    static const std::vector<TField> &Fields();

    // Builds the section at the end of `page`, with `parent` as the widgets' parent; the captions
    // take their Alt+letters from the page's `mnemonics`.
    TRunParameters(QWidget *parent, QVBoxLayout *page, TMnemonics &mnemonics);

    // Shows the stored values; writes nothing.
    void Load();
    // Stores what was typed and is not stored yet.
    void CommitPending();
    // What was typed and is not stored because its rule refuses it, one line each (naming the field
    // by its caption); the first such field.
    QStringList Unstored() const;
    QWidget *FirstUnstored() const;

    // The text field of a setting; nullptr for a list or check box field or an unknown name.
    QLineEdit *Edit(const char *setting) const;
    // The field of a setting, whatever its kind; nullptr for an unknown name.
    QWidget *Control(const char *setting) const;

    QLabel *L_run_parameters = nullptr;
    QFrame *R_run_parameters = nullptr;
    QLabel *L_alerts = nullptr;
    QFrame *R_alerts = nullptr;
    QComboBox *E_leaver_action = nullptr;
    QCheckBox *E_write_unchanged_users = nullptr;
    QLineEdit *E_metrics_file = nullptr;
    QPushButton *Btn_metrics_file = nullptr;

private:
    QLineEdit *NewEdit(const TField &f, QHBoxLayout *row);
    void LoadEdit(TAPIRegistry &reg, QLineEdit *edit);
    void Check(QLineEdit *edit);
    void Commit(QLineEdit *edit);
    bool IsUnstored(const QLineEdit *edit) const;
    void Chosen(QComboBox *list, int index);
    void Toggled(QCheckBox *box);
    void ChoosePath(QLineEdit *edit);

    std::vector<QLineEdit *> edits_;
    std::vector<QComboBox *> lists_;
    std::vector<QCheckBox *> boxes_;
    std::vector<QWidget *> controls_; // in the order of Fields()
    bool loaded_ = false;             // the fields show the store's values
};
