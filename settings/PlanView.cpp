#include "settings/PlanView.h"

#include "settings/SyncStatus.h"
#include "sync/EmployeeRecord.h"
#include "sync/PlanText.h"

#include <QHeaderView>
#include <QLabel>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace {

constexpr int kChangesColumn = 3;
// Indexed by column number minus one, because column 0, the action, has no width limit.
constexpr int kNameColumnWidth[] = {140, 120}; // employee, company

QString Q(const std::string &s) {
    return QString::fromStdString(emp::LogText(s));
}

// A cell on one line, cut at its end when too long.
class TOneLineDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        // The table's word wrap sets this flag for its cells, so it is removed after the base
        // class has filled the option; the text is then elided instead of wrapped.
        option->features &= ~QStyleOptionViewItem::WrapText;
    }
};

std::string EmployeeText(const syncrun::TDecision &d) {
    std::string name = d.FullName(), nif = d.Nif();
    if (name.empty() && nif.empty())
        return d.Label();
    if (nif.empty())
        return name;
    return name.empty() ? nif : name + " (" + nif + ")";
}

// Actions that change who can open a door stand out.
QColor ActionColour(syncrun::TAction a, const QColor &plain) {
    switch (a) {
    case syncrun::TAction::Create:
        return QColor::fromRgba(0xFF008000);
    case syncrun::TAction::Delete:
        return QColor::fromRgba(0xFFFF0000);
    case syncrun::TAction::Skip:
        return QColor::fromRgba(0xFFB36200);
    default:
        return plain;
    }
}

} // namespace

QStringList TPlanView::Columns() {
    return {QStringLiteral("Action"), QStringLiteral("Employee"), QStringLiteral("Company"),
            QStringLiteral("Before \u2192 After")};
}

TPlanView::TPlanView(QWidget *parent) : QWidget(parent) {
    setObjectName(QStringLiteral("P_test_plan"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    L_test_plan = new QLabel(this);
    L_test_plan->setObjectName(QStringLiteral("L_test_plan"));
    L_test_plan->setWordWrap(true);
    G_test_plan = new QTableWidget(0, static_cast<int>(Columns().size()), this);
    G_test_plan->setObjectName(QStringLiteral("G_test_plan"));
    G_test_plan->setHorizontalHeaderLabels(Columns());
    G_test_plan->verticalHeader()->hide();
    G_test_plan->setEditTriggers(QAbstractItemView::NoEditTriggers);
    G_test_plan->setSelectionBehavior(QAbstractItemView::SelectRows);
    // What changes is wrapped over as many lines as it takes; names and companies are cut.
    G_test_plan->setWordWrap(true);
    G_test_plan->setTextElideMode(Qt::ElideRight);
    // One delegate serves all three columns. A view does not own its delegates, so the table is
    // made its parent to have it deleted with the table.
    auto *oneLine = new TOneLineDelegate(G_test_plan);
    for (int col = 0; col < kChangesColumn; ++col)
        G_test_plan->setItemDelegateForColumn(col, oneLine);
    G_test_plan->horizontalHeader()->setStretchLastSection(true);
    // The hidden vertical header still sets the row heights, which this makes follow the wrapped
    // text.
    G_test_plan->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    L_test_plan_totals = new QLabel(this);
    L_test_plan_totals->setObjectName(QStringLiteral("L_test_plan_totals"));
    L_test_plan_totals->setWordWrap(true);
    L_test_plan_totals->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(L_test_plan);
    layout->addWidget(G_test_plan, 1);
    layout->addWidget(L_test_plan_totals);
}

void TPlanView::Show(const syncrun::TPlan &plan, const std::string &journal) {
    L_test_plan->setText(QString::fromStdString(
        "What a refresh cycle started now would do: plan made " + LocalMinuteText(plan.generated) + " for " +
        std::to_string(plan.employees) + " employees, journal " + journal));
    G_test_plan->setRowCount(static_cast<int>(plan.decisions.size()));
    const QColor plain = G_test_plan->palette().color(QPalette::Text);
    int row = 0;
    for (const syncrun::TDecision &d : plan.decisions) {
        const QString cells[] = {QString::fromLatin1(syncrun::ShownAction(d)), Q(EmployeeText(d)),
                                 Q(d.Company()), Q(syncrun::ChangesText(d))};
        for (int col = 0; col < static_cast<int>(std::size(cells)); ++col) {
            auto *item = new QTableWidgetItem(cells[col]);
            // A cut cell is read whole in its tooltip, with the decision's reason.
            const QString reason = Q(d.Reason());
            item->setToolTip(col == 0 || cells[col] == reason ? reason
                                                              : cells[col] + QLatin1Char('\n') + reason);
            if (col == 0)
                item->setForeground(ActionColour(d.action, plain));
            G_test_plan->setItem(row, col, item);
        }
        ++row;
    }
    G_test_plan->resizeColumnsToContents();
    // Names and companies give way to what changes, which is the point of the view.
    for (int col = 1; col < kChangesColumn; ++col)
        G_test_plan->setColumnWidth(col, std::min(G_test_plan->columnWidth(col), kNameColumnWidth[col - 1]));
    L_test_plan_totals->setText(
        QString::fromStdString("Totals: " + syncrun::TotalsText(syncrun::CountActions(plan.decisions)) +
                               "\nGroups to create: " + syncrun::GroupsToCreateText(plan) +
                               (plan.brake.exceeded ? "\n" + syncrun::PlanBrakeText(plan) : std::string())));
}

// Removing the rows deletes their items, while the column titles stay.
void TPlanView::Clear() {
    L_test_plan->clear();
    G_test_plan->setRowCount(0);
    L_test_plan_totals->clear();
}
