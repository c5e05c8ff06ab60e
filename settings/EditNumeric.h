#pragma once

#include <QLineEdit>
#include <QString>

// A digits-only edit. Typed characters other than "0" to "9" are discarded before the edit
// handles the key (backspace and keys that type nothing work as usual), a digit beyond the
// maximum length is refused, and any other text that enters the field (pasted, or set by the
// program) is brought to its constrained form: non-digits dropped, then cut to the maximum
// length. The correction sets the text again, so textChanged then reports the constrained text;
// a listener that sees a text different from text() is seeing a superseded change.
class TEditNumeric : public QLineEdit {
    Q_OBJECT
public:
    explicit TEditNumeric(QWidget *parent = nullptr);

    // 0 = no limit.
    void SetMaxLength(int maxLength);
    int MaxLength() const { return maxLength_; }

    static QString Constrain(const QString &text, int maxLength);

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    void EnforceConstraints(const QString &text);

    int maxLength_ = 0;
};
