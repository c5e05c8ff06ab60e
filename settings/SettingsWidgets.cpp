/*
 * Shared building blocks of the settings pages: labels, frames, forms, mnemonics, problem marks
 * and three small widgets. A field's help, problem text and problem line are kept on the field
 * itself as dynamic properties, so a plain Qt widget can take part without a subclass. SetHelp
 * stores the normal tooltip, WithProblemLine ties a label to the field, and MarkProblem switches
 * tip, frame and label between the two states. TMnemonics hands out letters in the order the texts
 * reach it, so earlier captions get the better ones.
 */
#include "settings/SettingsWidgets.h"

#include "Generics/SettingsCatalogue.h"

#include <QEvent>
#include <QFormLayout>
#include <QLineEdit>

#include <QLabel>
#include <QResizeEvent>
#include <QVBoxLayout>

namespace {
constexpr int kHeadingIndent = 16;
constexpr int kHeadingHeight = 25;
const QColor kHeadingGreen = QColor::fromRgba(0xFF008000);
const QColor kProblemRed = QColor::fromRgba(0xFFFF0000);
// A property that was not set reads back as an empty string or a null pointer, so fields without
// help or a problem line need no special case.
const char *const kProblem = "problem";         // the field's problem text
const char *const kProblemLine = "problemLine"; // the field's problem line
const char *const kHelp = "help";               // the field's own tooltip

QString Sentence(const char *text) {
    QString s = QString::fromUtf8(text);
    if (!s.isEmpty())
        s[0] = s[0].toUpper();
    return s;
}

// Null for a field that did not go through WithProblemLine. The property is a plain pointer, so
// the label has to live as long as the field is still being marked.
QLabel *LineOf(const QWidget *field) {
    return qobject_cast<QLabel *>(field->property(kProblemLine).value<QObject *>());
}

} // namespace

TMnemonics::TMnemonics(const QString &reserved) : used_(reserved.toLower()) {}

// Letters are compared in lower case. With nothing reserved, "Name" becomes "&Name" and takes "n";
// a following "NIF" finds its only word start taken and becomes "N&IF".
QString TMnemonics::Mark(const QString &text) {
    // An "&" followed by another one is a literal ampersand, and one at the very end marks
    // nothing; both go on to the search below.
    const qsizetype marked = text.indexOf(QLatin1Char('&'));
    if (marked >= 0 && marked + 1 < text.size() && text[marked + 1] != QLatin1Char('&')) {
        used_ += text[marked + 1].toLower();
        return text;
    }
    auto free = [this](QChar c) { return c.isLetterOrNumber() && !used_.contains(c.toLower()); };
    qsizetype at = -1;
    // The first pass accepts a letter or digit only where a word begins; the second, run when this
    // finds none, accepts it anywhere.
    for (qsizetype i = 0; i < text.size() && at < 0; ++i)
        if (free(text[i]) && (i == 0 || !text[i - 1].isLetterOrNumber()))
            at = i;
    for (qsizetype i = 0; i < text.size() && at < 0; ++i)
        if (free(text[i]))
            at = i;
    if (at < 0)
        return text;
    used_ += text[at].toLower();
    return text.left(at) + QLatin1Char('&') + text.mid(at);
}

// The text is marked first and then tied to the field: without a buddy, a QLabel's "&" is no
// shortcut.
void TMnemonics::Caption(QLabel *caption, QWidget *field) {
    caption->setText(Mark(caption->text()));
    caption->setBuddy(field);
}

// "Save && E&xit" gives "Save & Exit". An "&" with nothing after it is kept.
QString WithoutMnemonic(const QString &text) {
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('&') && i + 1 < text.size())
            ++i; // "&&" is a "&"; "&x" is an "x"
        out += text[i];
    }
    return out;
}

// The texts tip, help and unit must not be null: an empty string stands for "none". An integer
// with unit "seconds" and default 30 ends its rule line with ", in seconds; empty: 30."
QString SettingTip(const catalogue::TSetting &s, bool rule) {
    QString tip = Sentence(*s.tip ? s.tip : s.help) + QLatin1Char('.');
    if (rule && s.rule != catalogue::TRule::None && s.rule != catalogue::TRule::Choice) {
        tip += QStringLiteral("\nTakes ") + QString::fromStdString(catalogue::RuleText(s));
        if (*s.unit)
            tip += QStringLiteral(", in ") + QString::fromUtf8(s.unit);
        if (s.kind == catalogue::TKind::Integer && s.defaultInteger)
            tip += QStringLiteral("; empty: %1").arg(*s.defaultInteger);
        tip += QLatin1Char('.');
    }
    return tip + QStringLiteral("\nSettings value: ") + QString::fromLatin1(s.name);
}

// The help is stored even while a problem is shown, so that MarkProblem can bring it back once the
// problem is cleared.
void SetHelp(QWidget *field, const QString &help) {
    field->setProperty(kHelp, help);
    if (ProblemOf(field).isEmpty())
        field->setToolTip(help);
}

QLabel *ProblemLine(const QString &fieldName) {
    auto *line = new QLabel();
    line->setObjectName(fieldName + QStringLiteral("_problem"));
    line->setWordWrap(true);
    // Plain text keeps a "<" in a problem from being read as markup.
    line->setTextFormat(Qt::PlainText);
    QPalette p = line->palette();
    p.setColor(QPalette::WindowText, kProblemRed);
    line->setPalette(p);
    line->hide();
    return line;
}

// With `row` given, the field itself is not added here, so it must already be in that layout. Name
// the field before this call: the label's name derives from it, "E_x" giving "E_x_problem".
QWidget *WithProblemLine(QWidget *field, QLayout *row) {
    auto *box = new QWidget();
    auto *rows = new QVBoxLayout(box);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(2);
    if (row != nullptr)
        rows->addLayout(row);
    else
        rows->addWidget(field);
    QLabel *line = ProblemLine(field->objectName());
    rows->addWidget(line);
    // Stored as QObject * because LineOf asks the variant for exactly that type.
    field->setProperty(kProblemLine, QVariant::fromValue(static_cast<QObject *>(line)));
    return box;
}

void MarkProblem(QWidget *field, const QString &problem) {
    const QString before = field->property(kProblem).toString();
    field->setProperty(kProblem, problem);
    // The line is brought up to date before the early return, so a line attached after the problem
    // was set still gets its text.
    if (QLabel *line = LineOf(field)) {
        line->setText(problem);
        line->setVisible(!problem.isEmpty());
    }
    if (problem == before)
        return;
    // The class selector keeps the border off child widgets of other classes, which a bare rule
    // would reach too.
    field->setStyleSheet(problem.isEmpty() ? QString()
                                           : QStringLiteral("%1 { border: 1px solid #FF0000; }")
                                                 .arg(QString::fromLatin1(field->metaObject()->className())));
    field->setToolTip(problem.isEmpty() ? field->property(kHelp).toString() : problem);
}

QString ProblemOf(const QWidget *field) {
    return field->property(kProblem).toString();
}

QLabel *SectionLabel(QWidget *parent, const QString &name, const QString &text) {
    auto *l = new QLabel(text, parent);
    l->setObjectName(name);
    QFont f = l->font();
    f.setBold(true);
    l->setFont(f);
    return l;
}

QFrame *GroupFrame(QWidget *parent, const QString &name) {
    auto *f = new QFrame(parent);
    f->setObjectName(name);
    f->setFrameShape(QFrame::StyledPanel);
    f->setFrameShadow(QFrame::Plain);
    return f;
}

QFormLayout *ParameterForm(QFrame *group) {
    auto *form = new QFormLayout(group);
    form->setContentsMargins(10, 8, 10, 8);
    form->setHorizontalSpacing(10);
    form->setVerticalSpacing(5);
    form->setLabelAlignment(kCaptionAlignment);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    return form;
}

TSettingsPanel::TSettingsPanel(QWidget *parent, const QString &heading, int height) : QFrame(parent) {
    setFixedHeight(height);
    setFrameShape(QFrame::StyledPanel);
    setFrameShadow(QFrame::Plain);
    heading_ = new QLabel(heading, this);
    QFont f = heading_->font();
    f.setBold(true);
    heading_->setFont(f);
    QPalette pal = heading_->palette();
    pal.setColor(QPalette::WindowText, kHeadingGreen);
    heading_->setPalette(pal);
    heading_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    Layout();
}

// The block is not reparented, and its geometry is relative to its parent, so it should be a child
// of this panel. A second call replaces the first block.
void TSettingsPanel::AnchorBottom(QLabel *block, int height, int left, int right, int bottom) {
    bottom_ = block;
    bottomHeight_ = height;
    bottomLeft_ = left;
    bottomRight_ = right;
    bottomMargin_ = bottom;
    Layout();
}

void TSettingsPanel::resizeEvent(QResizeEvent *event) {
    QFrame::resizeEvent(event);
    Layout();
}

// Places both labels by hand, so it must run after each change of size or anchor. In a panel 100
// high, a block 30 high with bottom margin 5 starts at y = 65. The widths stop at 0 in a panel
// narrower than its margins.
void TSettingsPanel::Layout() {
    heading_->setGeometry(kHeadingIndent, 0, qMax(0, width() - kHeadingIndent), kHeadingHeight);
    if (bottom_ != nullptr)
        bottom_->setGeometry(bottomLeft_, height() - bottomMargin_ - bottomHeight_,
                             qMax(0, width() - bottomLeft_ - bottomRight_), bottomHeight_);
}

// QPushButton does not wrap its text, so a label on top shows the path; it lets mouse events
// through, so clicks still reach the button.
TPathButton::TPathButton(QWidget *parent) : QPushButton(parent) {
    label_ = new QLabel(this);
    label_->setWordWrap(true);
    label_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label_->setAttribute(Qt::WA_TransparentForMouseEvents);
    label_->setTextFormat(Qt::PlainText);
}

void TPathButton::SetPath(const QString &path) {
    path_ = path;
    label_->setText(path);
    setToolTip(path);
}

void TPathButton::resizeEvent(QResizeEvent *event) {
    QPushButton::resizeEvent(event);
    label_->setGeometry(rect().adjusted(6, 2, -6, -2));
}

TTimeEdit::TTimeEdit(QWidget *parent) : QTimeEdit(parent) {
    // Clicks land on the text field inside the spin box.
    lineEdit()->installEventFilter(this);
}

// The base class handles the event first and its answer is returned unchanged; the section is
// selected afterwards, so that handling cannot undo the selection.
bool TTimeEdit::eventFilter(QObject *watched, QEvent *event) {
    const bool release = watched == lineEdit() && event->type() == QEvent::MouseButtonRelease;
    const bool handled = QTimeEdit::eventFilter(watched, event);
    if (release) {
        const Section section = SectionAtCursor(lineEdit()->cursorPosition());
        if (section != NoSection)
            setSelectedSection(section);
    }
    return handled;
}

QDateTimeEdit::Section TTimeEdit::SectionAtCursor(int cursor) const {
    // sectionAt() takes a section's index, not a position: the sections are found in the text in
    // their order.
    const QString text = lineEdit()->text();
    // Each search starts where the previous section ended. In "09:09" the hour covers positions 0
    // to 2 and the minute is then found at 3; searching from 0 again would find the hour twice.
    qsizetype from = 0;
    for (int i = 0; i < sectionCount(); ++i) {
        const Section section = sectionAt(i);
        const QString part = sectionText(section);
        const qsizetype start = text.indexOf(part, from);
        if (start < 0)
            break;
        const qsizetype end = start + part.size();
        if (cursor >= start && cursor <= end)
            return section;
        from = end;
    }
    return NoSection;
}
