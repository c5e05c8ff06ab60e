#pragma once

#include <QFrame>
#include <QPushButton>
#include <QString>
#include <QTimeEdit>

class QFormLayout;
class QLabel;
namespace catalogue {
struct TSetting;
}

// A section label of the parameters page: bold, above its framed group.
QLabel *SectionLabel(QWidget *parent, const QString &name, const QString &text);
// The framed group of a section.
QFrame *GroupFrame(QWidget *parent, const QString &name);
// The rows of a group: a caption at the left of each field.
QFormLayout *ParameterForm(QFrame *group);
// How every page aligns the captions at the left of their fields.
inline constexpr Qt::Alignment kCaptionAlignment = Qt::AlignLeft | Qt::AlignVCenter;

// The tooltip of a settings value's field: what the value is for, with `rule` what the field
// takes (and what an empty field means), and the value's name, as the command line knows it.
QString SettingTip(const catalogue::TSetting &s, bool rule);
// Gives the field its tooltip (kept as its "help", which a problem's tip gives way to).
void SetHelp(QWidget *field, const QString &help);

// The line under a field that says why its value was not stored; hidden while there is none.
QLabel *ProblemLine(const QString &fieldName);
// Shows why the field's value was not stored (red frame, the reason as its tip and in its problem
// line, where it has one), or clears it all with an empty problem.
void MarkProblem(QWidget *field, const QString &problem);
// The field with its problem line under it, as one row of a form.
QWidget *WithProblemLine(QWidget *field, QLayout *row = nullptr);
// What the field's problem line says; empty while the field has no problem.
QString ProblemOf(const QWidget *field);

// The Alt+letter keys of one page. Each text gets a letter that no other text of the page has:
// the first letter of one of its words, else any of its letters, marked with "&" (none when all
// are taken). A text that holds its "&" already keeps it, and its letter is taken.
class TMnemonics {
public:
    explicit TMnemonics(const QString &reserved = QString());
    QString Mark(const QString &text);
    // Marks a caption and makes it name `field`, which its Alt+letter then gives the focus.
    void Caption(QLabel *caption, QWidget *field);

private:
    QString used_; // lower case
};
// A text without its mnemonic marker, as the operator reads it.
QString WithoutMnemonic(const QString &text);

// A settings panel of the frame's list: fixed height, its heading across the top (25 pixels,
// indented 16, bold, green) and optionally a text block anchored to its bottom edge.
class TSettingsPanel : public QFrame {
    Q_OBJECT
public:
    TSettingsPanel(QWidget *parent, const QString &heading, int height);

    QLabel *Heading() const { return heading_; }
    // Keeps `block` across the bottom: `height` high, the given left, right and bottom margins.
    void AnchorBottom(QLabel *block, int height, int left, int right, int bottom);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void Layout();

    QLabel *heading_ = nullptr;
    QLabel *bottom_ = nullptr;
    int bottomHeight_ = 0, bottomLeft_ = 0, bottomRight_ = 0, bottomMargin_ = 0;
};

// The button of a path field: its text is the path, word-wrapped over the button's height.
class TPathButton : public QPushButton {
    Q_OBJECT
public:
    explicit TPathButton(QWidget *parent = nullptr);

    void SetPath(const QString &path);
    QString Path() const { return path_; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    QLabel *label_ = nullptr;
    QString path_;
};

// A time field whose section under a click is selected, so that digits typed next replace it
// (a plain time edit refuses a digit put in front of a full section) and move on to the next.
class TTimeEdit : public QTimeEdit {
    Q_OBJECT
public:
    explicit TTimeEdit(QWidget *parent = nullptr);

    // The section whose text holds the cursor position `cursor` of the shown text (a position at a
    // section's end belongs to it: a click on the right half of its last digit lands there).
    Section SectionAtCursor(int cursor) const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
};
