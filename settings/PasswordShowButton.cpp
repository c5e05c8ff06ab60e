#include "settings/PasswordShowButton.h"

#include "settings/Icons.h"

#include <QEvent>
#include <QLineEdit>

namespace {
constexpr int kButtonWidth = 22;
}

TPasswordShowButton::TPasswordShowButton(QLineEdit *edit) : QToolButton(edit) {
    setIcon(PaintedIcon(TIconKind::Eye));
    setCheckable(true);
    setAutoRaise(true);
    setCursor(Qt::ArrowCursor);
    // A stop of its own in the Tab order, right after its field; Space toggles it.
    setFocusPolicy(Qt::TabFocus);
    setToolTip(tr("Show or hide"));
    // Flat inside its field, with a ring while it has the keyboard focus (a style sheet without
    // borders would take the style's focus frame away).
    setStyleSheet(
        QStringLiteral("QToolButton { border: 1px solid transparent; border-radius: 2px; padding: 0px; }"
                       "QToolButton:focus { border: 1px solid palette(highlight); }"));
    QMargins m = edit->textMargins();
    m.setRight(kButtonWidth);
    edit->setTextMargins(m);
    edit->installEventFilter(this);
    Place();
}

QLineEdit *TPasswordShowButton::Edit() const {
    return qobject_cast<QLineEdit *>(parentWidget());
}

bool TPasswordShowButton::eventFilter(QObject *watched, QEvent *event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        Place();
    // The event is passed on, so the edit still handles its own resize.
    return QToolButton::eventFilter(watched, event);
}

void TPasswordShowButton::Place() {
    const QWidget *edit = parentWidget();
    const int h = edit->height();
    // The side stays within 12 to 20 pixels: an edit 20 high gives 16, so the icon is 12 and the
    // top offset 2.
    const int side = qMax(12, qMin(kButtonWidth - 2, h - 4));
    setIconSize(QSize(side - 4, side - 4));
    setGeometry(edit->width() - kButtonWidth, (h - side) / 2, kButtonWidth - 2, side);
}
