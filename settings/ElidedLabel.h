#pragma once

#include <QLabel>

// A one-line label that never widens its window: a text longer than the label is cut with an
// ellipsis when painted (text() keeps it whole), and the whole text is its tool tip.
class TElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit TElidedLabel(QWidget *parent = nullptr);
    void SetText(const QString &text);
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
};
