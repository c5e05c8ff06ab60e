#pragma once

#include <QObject>

#include <vector>

class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
class QWidget;

// The parameters of the service's runs on the parameters page: what happens to a leaver's user,
// the deletion brake, the BioStar 2 time-out, the log retention and the metrics file. Each field
// follows its settings catalogue entry: its type (integers are stored as numbers), its rule (a
// value the rule refuses is marked with the rule and not stored), its choices, its unit and its
// default (an empty field means the default: the value is removed).
//
// A typed value is stored when the field is left or Enter is pressed, and when the page is left or
// the window closes, not at every keystroke: typing 90 days of log retention passes through 9, and
// the service acts on what it reads.
class TRunParameters : public QObject {
    Q_OBJECT
public:
    struct TField {
        const char *setting; // the catalogue's name, which is the stored value's name
        const char *name;    // the control's objectName
        const char *caption;
    };
    static const std::vector<TField> &Fields();

    // Builds the section at the end of `page`, with `parent` as the widgets' parent.
    TRunParameters(QWidget *parent, QVBoxLayout *page);

    // Shows the stored values; writes nothing.
    void Load();
    // Stores what was typed and is not stored yet.
    void CommitPending();

    // The text field of a setting; nullptr for the list field or an unknown name.
    QLineEdit *Edit(const char *setting) const;

    QLabel *L_run_parameters = nullptr;
    QFrame *R_run_parameters = nullptr;
    QComboBox *E_leaver_action = nullptr;
    QLineEdit *E_metrics_file = nullptr;
    QPushButton *Btn_metrics_file = nullptr;
    // The problems of the fields, one a line; hidden when there are none.
    QLabel *L_run_problem = nullptr;

private:
    void Check(QLineEdit *edit);
    void Commit(QLineEdit *edit);
    void LeaverChosen(int index);
    void Btn_metrics_fileClick();
    void ShowProblems();

    std::vector<QLineEdit *> edits_;
    bool loaded_ = false; // the fields show the store's values
};
