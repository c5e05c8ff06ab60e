#include "settings/FlowLayout.h"

#include <QWidget>

TFlowLayout::TFlowLayout(QWidget *parent, int spacing) : QLayout(parent), gap_(spacing) {
    setContentsMargins(0, 0, 0, 0);
}

TFlowLayout::~TFlowLayout() {
    // takeAt returns null once the list is empty, which ends the loop.
    while (QLayoutItem *item = takeAt(0))
        delete item;
}

void TFlowLayout::addItem(QLayoutItem *item) {
    items_.append(item);
}

QLayoutItem *TFlowLayout::takeAt(int index) {
    if (index < 0 || index >= items_.size())
        return nullptr;
    return items_.takeAt(index);
}

// Each item may stand alone on its line, so the widest item sets the minimum width.
QSize TFlowLayout::minimumSize() const {
    QSize size;
    for (const QLayoutItem *item : items_)
        size = size.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize TFlowLayout::sizeHint() const {
    // One line: every shown item side by side.
    int width = 0;
    int height = 0;
    for (const QLayoutItem *item : items_) {
        if (item->isEmpty())
            continue;
        const QSize s = item->sizeHint();
        width += s.width() + (width > 0 ? gap_ : 0);
        height = qMax(height, s.height());
    }
    const QMargins m = contentsMargins();
    return QSize(width + m.left() + m.right(), height + m.top() + m.bottom());
}

void TFlowLayout::setGeometry(const QRect &rect) {
    QLayout::setGeometry(rect);
    Arrange(rect, true);
}

int TFlowLayout::Arrange(const QRect &rect, bool apply) const {
    const QRect area = rect.marginsRemoved(contentsMargins());
    // Hidden items take no room; the last shown one goes to the right end.
    QList<QLayoutItem *> shown;
    for (QLayoutItem *item : items_)
        if (!item->isEmpty())
            shown.append(item);
    struct Line {
        int first = 0;
        int last = -1; // inclusive
        int height = 0;
    };
    QList<Line> lines;
    Line line;
    int x = 0;
    for (int i = 0; i < shown.size(); ++i) {
        const QSize s = shown[i]->sizeHint();
        if (line.last >= line.first && x + gap_ + s.width() > area.width()) {
            lines.append(line);
            line = Line{i, i - 1, 0};
            x = 0;
        }
        x += (line.last >= line.first ? gap_ : 0) + s.width();
        line.last = i;
        line.height = qMax(line.height, s.height());
    }
    if (line.last >= line.first)
        lines.append(line);

    int y = area.top();
    for (const Line &l : lines) {
        if (apply) {
            int lx = area.left();
            for (int i = l.first; i <= l.last; ++i) {
                const QSize s = shown[i]->sizeHint();
                int itemX = lx;
                if (i == shown.size() - 1)
                    itemX = qMax(lx, area.right() + 1 - s.width());
                shown[i]->setGeometry(QRect(QPoint(itemX, y + (l.height - s.height()) / 2), s));
                lx += s.width() + gap_;
            }
        }
        y += l.height + gap_;
    }
    const QMargins m = contentsMargins();
    return (lines.isEmpty() ? 0 : y - gap_ - area.top()) + m.top() + m.bottom();
}
