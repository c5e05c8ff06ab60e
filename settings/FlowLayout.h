#pragma once

#include <QLayout>
#include <QList>

// Lays its items out left to right and starts a new line when the next item does not fit, so
// a tool row stays whole in a narrow window. Hidden items take no room; the last shown item sits
// at the right end of its line.
class TFlowLayout : public QLayout {
public:
    explicit TFlowLayout(QWidget *parent, int spacing = 4);
    ~TFlowLayout() override;

    void addItem(QLayoutItem *item) override;
    int count() const override { return static_cast<int>(items_.size()); }
    QLayoutItem *itemAt(int index) const override { return items_.value(index); }
    QLayoutItem *takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return Arrange(QRect(0, 0, width, 0), false); }
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect &rect) override;

private:
    int Arrange(const QRect &rect, bool apply) const;

    QList<QLayoutItem *> items_;
    int gap_;
};
