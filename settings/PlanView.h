#pragma once

#include "sync/Decision.h"

#include <QWidget>

#include <string>

class QLabel;
class QTableWidget;

// The test page's view of a plan: what a refresh cycle started now would do, one row per
// employee in list order (action, employee, company, before -> after), and the totals.
class TPlanView : public QWidget {
    Q_OBJECT
public:
    explicit TPlanView(QWidget *parent = nullptr);

    // `journal`: the journal file the plan was made against.
    void Show(const syncrun::TPlan &plan, const std::string &journal);
    void Clear();

    // The column titles, left to right.
    static QStringList Columns();

    QLabel *L_test_plan = nullptr;
    QTableWidget *G_test_plan = nullptr;
    QLabel *L_test_plan_totals = nullptr;
};
