#pragma once

#include <QToolButton>

class QLineEdit;

// The small eye button of a masked field. It is a child of its edit and sits at the edit's
// right end (the edit keeps its text clear of it); a click toggles the edit between masked and
// plain display through the handler given by the owner.
class TPasswordShowButton : public QToolButton {
    Q_OBJECT
public:
    explicit TPasswordShowButton(QLineEdit *edit);

    QLineEdit *Edit() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void Place();
};
