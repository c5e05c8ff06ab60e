/*
 * Holds a line edit to the digits 0 to 9 by two routes: keyPressEvent refuses unwanted keys before
 * the edit sees them, and EnforceConstraints corrects text that arrives in other ways. Both obey
 * maxLength_.
 */
#include "settings/EditNumeric.h"

#include <QKeyEvent>

TEditNumeric::TEditNumeric(QWidget *parent) : QLineEdit(parent) {
    // Connected first, so the correction runs before any other listener of the raw text.
    connect(this, &QLineEdit::textChanged, this, &TEditNumeric::EnforceConstraints);
}

void TEditNumeric::SetMaxLength(int maxLength) {
    maxLength_ = maxLength < 0 ? 0 : maxLength;
    EnforceConstraints(text());
}

QString TEditNumeric::Constrain(const QString &text, int maxLength) {
    QString digits;
    digits.reserve(text.size());
    for (QChar c : text)
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            digits.append(c);
    if (maxLength > 0 && digits.size() > maxLength)
        digits.truncate(maxLength);
    return digits;
}

// setText emits textChanged again and so re-enters here. Constrain leaves its own result
// unchanged, so the second pass finds nothing to fix and the recursion ends.
void TEditNumeric::EnforceConstraints(const QString &text) {
    const QString fixed = Constrain(text, maxLength_);
    if (fixed != text)
        setText(fixed);
}

void TEditNumeric::keyPressEvent(QKeyEvent *event) {
    const QString typed = event->text();
    bool printable = false;
    bool digitsOnly = true;
    for (QChar c : typed) {
        if (c.isPrint()) {
            printable = true;
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                digitsOnly = false;
        }
    }
    if (printable) {
        if (!digitsOnly) {
            event->accept();
            return;
        }
        // Typing replaces the selection, so it is not counted: "1234" with two digits selected and
        // one typed gives 4 - 2 + 1 = 3, which a limit of 4 accepts.
        const qsizetype after = text().size() - selectedText().size() + typed.size();
        if (maxLength_ > 0 && after > maxLength_) {
            event->accept();
            return;
        }
    }
    QLineEdit::keyPressEvent(event);
}
