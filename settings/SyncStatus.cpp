/*
 * Shows the service's recorded state as text, colour and buttons, and lets the operator release a
 * held deletion brake or withdraw that release. Refresh is the one path from disk to screen: it
 * works out the folder, reads the status, the release and the people report, and keeps folder and
 * status in readFolder_ and lastRead_ for the brake actions to use. It runs when the panel is
 * shown, every minute while it stays visible, when the watched folder changes and after a brake
 * action. SyncStatusText is handed the read status and the time instead of fetching them.
 */
#include "settings/SyncStatus.h"

#include "Generics/RunLock.h"
#include "settings/ErrorReport.h"
#include "sync/Brake.h"
#include "sync/PeopleReport.h"
#include "sync/PlanText.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>
#include <cstdio>
#include <exception>

namespace {

// The text holds ages relative to now, which go stale even when no file changes.
constexpr std::chrono::minutes kAgeRefresh{1};

// The system clock may tick finer than milliseconds, and the standard library does not narrow a
// time point without an explicit cast.
dt::TDateTime Now() {
    return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

std::string WhenText(dt::TDateTime t, dt::TDateTime now) {
    return LocalMinuteText(t) + " (" + runreport::Age(t, now) + ")";
}

// Only this one outcome is reworded; other values are shown as recorded.
std::string OutcomeWords(const std::string &outcome) {
    if (outcome == "completed_with_errors")
        return "completed with errors";
    return outcome.empty() ? std::string("no outcome") : outcome;
}

// An outcome other than the two named here, an empty one included, counts as Failed. A log error
// turns None or Ok into Warning but does not soften a failure.
TSyncHealth HealthOf(const runreport::TServiceStatus &s) {
    if (!s.lastRun)
        return s.logError ? TSyncHealth::Warning : TSyncHealth::None;
    const std::string &o = s.lastRun->outcome;
    if (o == "completed")
        return s.logError ? TSyncHealth::Warning : TSyncHealth::Ok;
    if (o == "completed_with_errors")
        return TSyncHealth::Warning;
    return TSyncHealth::Failed;
}

// Without a verdict the caller's own text colour is kept.
QColor ColourOf(TSyncHealth h, const QColor &plain) {
    switch (h) {
    case TSyncHealth::Ok:
        return QColor::fromRgba(0xFF008000);
    case TSyncHealth::Warning:
        return QColor::fromRgba(0xFFB36200);
    case TSyncHealth::Failed:
        return QColor::fromRgba(0xFFFF0000);
    case TSyncHealth::None:
        break;
    }
    return plain;
}

} // namespace

// A read error is reported before a missing file, and both end the text there. Otherwise the lines
// follow in a fixed order: running state, last run, next run, log error, brake. Health starts from
// the last run, and later steps only make it worse.
TSyncStatusText SyncStatusText(const runreport::TStatusRead &read, dt::TDateTime now,
                               std::optional<int32_t> brakeRelease) {
    TSyncStatusText out;
    if (!read.error.empty()) {
        out.text = "The status file " + read.file + " cannot be read: " + read.error;
        out.health = TSyncHealth::Failed;
        return out;
    }
    if (!read.found || !read.status) {
        out.text = "No status file yet (" + read.file + "): the service has not recorded a run.";
        return out;
    }
    const runreport::TServiceStatus &s = *read.status;
    out.health = HealthOf(s);
    std::string text;
    // The line break goes before each line except the first, so the text has no trailing one.
    auto line = [&text](const std::string &l) { text += (text.empty() ? "" : "\n") + l; };
    if (s.state == "running") {
        // A status left at "running" can outlive its process, so an interrupted cycle is told
        // apart from a live one here. Without a positive pid there is no process to name, and the
        // cycle is shown as running.
        if (s.pid > 0 && runreport::CycleInterrupted(s)) {
            line("The service (pid " + std::to_string(s.pid) + ") ended during a refresh cycle.");
            // Only the milder states are raised to Warning; a Failed from the last run stays.
            if (out.health == TSyncHealth::Ok || out.health == TSyncHealth::None)
                out.health = TSyncHealth::Warning;
        } else {
            line("A refresh cycle is running now.");
        }
    }
    if (s.lastRun) {
        const runreport::TLastRun &r = *s.lastRun;
        std::string last = "Last run: " + WhenText(r.ended, now) + ", " + OutcomeWords(r.outcome);
        if (!r.message.empty())
            last += ": " + r.message;
        line(last + ".");
        line(std::to_string(r.employees) + " employees: created " + std::to_string(r.created) + ", updated " +
             std::to_string(r.updated) + ", redated " + std::to_string(r.redated) + ", deleted " +
             std::to_string(r.deleted) + ", skipped " + std::to_string(r.skipped) + ", write refused " +
             std::to_string(r.writeRefused) + ", delete refused " + std::to_string(r.deleteRefused) +
             runreport::OtherCountsText(r) + ".");
    } else {
        line("No run recorded yet.");
    }
    std::string next =
        "Next run: " + (s.nextRun ? LocalMinuteText(*s.nextRun) : std::string("not scheduled"));
    next += " \u00B7 Failures in a row: " + std::to_string(s.consecutiveFailures);
    // After a completed run the last success would repeat the "Last run" line, so it is added only
    // when the last run ended otherwise. With no success on record it reads "Last success: never".
    if (s.lastRun && s.lastRun->outcome != "completed")
        next +=
            " \u00B7 Last success: " + (s.lastSuccess ? WhenText(*s.lastSuccess, now) : std::string("never"));
    line(next);
    if (s.logError)
        line("The log could not be written: " + *s.logError);
    // BrakeHeld has checked that both lastRun and its brake are set, which the dereference below
    // relies on.
    if (BrakeHeld(s)) {
        line("Deletion brake: " + syncrun::BrakeText(*s.lastRun->brake) + ".");
        if (brakeRelease)
            line("Released for the next refresh cycle: " + std::to_string(*brakeRelease) +
                 " users (\"Withdraw\" takes the release back before that cycle runs).");
        if (out.health == TSyncHealth::Ok || out.health == TSyncHealth::None)
            out.health = TSyncHealth::Warning;
    }
    out.text = text;
    return out;
}

// False without a run or without a brake record; the order of the tests keeps each dereference
// valid.
bool BrakeHeld(const runreport::TServiceStatus &status) {
    return status.lastRun && status.lastRun->brake && status.lastRun->brake->held;
}

// Only builds the controls: no file is read and the timer stands still until showEvent. The
// buttons and the expiring list start hidden, and Refresh decides what appears.
TSyncStatusPanel::TSyncStatusPanel(QWidget *parent) : QFrame(parent) {
    setObjectName(QStringLiteral("P_sync_status"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(4);
    auto *row = new QHBoxLayout();
    outer->addLayout(row);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    L_sync_status = new QLabel(this);
    L_sync_status->setObjectName(QStringLiteral("L_sync_status"));
    L_sync_status->setWordWrap(true);
    L_sync_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(L_sync_status, 1);
    actions_ = new QHBoxLayout();
    actions_->setSpacing(4);
    row->addLayout(actions_);
    Btn_brake_release = new QPushButton(QStringLiteral("Release"), this);
    Btn_brake_release->setObjectName(QStringLiteral("Btn_brake_release"));
    Btn_brake_release->setToolTip(
        QStringLiteral("Let the next refresh cycle make the deletions the brake held (once)"));
    Btn_brake_release->hide();
    actions_->addWidget(Btn_brake_release);
    // An exception must not leave a slot and pass through Qt's event loop, so both brake actions
    // run inside errorreport::Guarded.
    connect(Btn_brake_release, &QPushButton::clicked, this,
            [this] { errorreport::Guarded([this] { ReleaseBrake(); }); });
    Btn_brake_cancel = new QPushButton(QStringLiteral("Withdraw"), this);
    Btn_brake_cancel->setObjectName(QStringLiteral("Btn_brake_cancel"));
    Btn_brake_cancel->setToolTip(
        QStringLiteral("Withdraw the release before the next refresh cycle makes the deletions"));
    Btn_brake_cancel->hide();
    actions_->addWidget(Btn_brake_cancel);
    connect(Btn_brake_cancel, &QPushButton::clicked, this,
            [this] { errorreport::Guarded([this] { WithdrawRelease(); }); });

    L_expiring = new QLabel(this);
    L_expiring->setObjectName(QStringLiteral("L_expiring"));
    L_expiring->setWordWrap(true);
    L_expiring->hide();
    outer->addWidget(L_expiring);
    T_expiring = new QTableWidget(0, 6, this);
    T_expiring->setObjectName(QStringLiteral("T_expiring"));
    // The order of these headings must match the cells array in ShowExpiring, which fills the
    // columns by index.
    T_expiring->setHorizontalHeaderLabels({QStringLiteral("company"), QStringLiteral("nif"),
                                           QStringLiteral("name"), QStringLiteral("access ends"),
                                           QStringLiteral("days"), QStringLiteral("cut reason")});
    T_expiring->setEditTriggers(QAbstractItemView::NoEditTriggers);
    T_expiring->verticalHeader()->hide();
    T_expiring->horizontalHeader()->setStretchLastSection(true);
    T_expiring->setMaximumHeight(180);
    T_expiring->hide();
    outer->addWidget(T_expiring);

    watcher_ = new QFileSystemWatcher(this);
    connect(watcher_, &QFileSystemWatcher::directoryChanged, this, [this] { Refresh(); });
    timer_ = new QTimer(this);
    timer_->setInterval(std::chrono::duration_cast<std::chrono::milliseconds>(kAgeRefresh));
    connect(timer_, &QTimer::timeout, this, [this] { Refresh(); });
}

// The folder is asked for anew each time, so a changed setting takes effect at the next refresh.
// readFolder_ has to be set before ShowExpiring, which reads from it.
void TSyncStatusPanel::Refresh() {
    std::string folder;
    // An unset or throwing folder callback counts as an empty folder, so the panel still shows
    // something.
    try {
        folder = folder_ ? folder_() : std::string();
    } catch (const std::exception &) {
        folder.clear();
    }
    // Reading falls back to the current folder, but Watch gets the original empty name and then
    // watches nothing; the timer alone keeps the text fresh.
    readFolder_ = folder.empty() ? std::string("./") : folder;
    lastRead_ = runreport::ReadStatus(readFolder_);
    const bool held = lastRead_.status && BrakeHeld(*lastRead_.status);
    std::optional<int32_t> release;
    bool waiting = false; // a release file, readable or not, that Withdraw can remove
    try {
        if (auto r = syncrun::ReadBrakeRelease(readFolder_)) {
            release = static_cast<int32_t>(r->nifs.size());
            waiting = true;
        }
    } catch (const std::exception &) {
        // An unreadable release releases nothing: the button offers a new one.
        waiting = true;
    }
    // A release is mentioned only while the brake is held, although its file may exist without
    // that.
    const TSyncStatusText shown = SyncStatusText(lastRead_, Now(), held ? release : std::nullopt);
    // Held without a release offers Release, and a readable release offers Withdraw. With an
    // unreadable release file and a held brake both are shown: it can be replaced or removed.
    Btn_brake_release->setVisible(held && !release);
    Btn_brake_cancel->setVisible(waiting);
    health_ = shown.health;
    L_sync_status->setText(QString::fromStdString(shown.text));
    QPalette p = L_sync_status->palette();
    // The plain colour comes from the panel's palette, because the label's own still carries the
    // colour of the previous refresh.
    p.setColor(QPalette::WindowText, ColourOf(health_, palette().color(QPalette::WindowText)));
    L_sync_status->setPalette(p);
    ShowExpiring();
    Watch(folder);
}

// Three outcomes: an unreadable report shows its error without the table, a missing one hides
// both, and a readable one shows the count and the rows.
void TSyncStatusPanel::ShowExpiring() {
    std::optional<syncrun::TPeopleReport> report;
    try {
        report = syncrun::ReadPeopleReport(readFolder_);
    } catch (const std::exception &e) {
        L_expiring->setText(QStringLiteral("The list of access ending soon cannot be read: ") +
                            QString::fromStdString(e.what()));
        L_expiring->show();
        T_expiring->hide();
        return;
    }
    if (!report) {
        // No cycle has completed yet: nothing to show.
        L_expiring->hide();
        T_expiring->hide();
        return;
    }
    const auto &rows = report->expiring;
    L_expiring->setText(QString::fromStdString("Access ending within " + std::to_string(report->days) +
                                               " days: " + std::to_string(rows.size()) +
                                               (rows.size() == 1 ? " employee" : " employees") + " (as of " +
                                               LocalMinuteText(report->generated) + ")"));
    L_expiring->show();
    T_expiring->setRowCount(static_cast<int>(rows.size()));
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        const syncrun::TExpiring &e = rows[static_cast<size_t>(r)];
        const std::string cells[] = {
            e.company, e.nif, e.name, syncrun::ShortTime(e.expiry), std::to_string(e.daysLeft), e.reason};
        // setItem takes ownership and deletes the item it replaces, so repeated refreshes do not
        // pile up items.
        for (int c = 0; c < 6; ++c)
            T_expiring->setItem(r, c, new QTableWidgetItem(QString::fromStdString(cells[c])));
    }
    T_expiring->resizeColumnsToContents();
    // With no rows the sentence stays, saying "0 employees", and only the empty table goes.
    T_expiring->setVisible(!rows.empty());
}

// Works from lastRead_, the status the operator is looking at, and not from a new read. Nothing is
// stored here: the dialog only asks, and StoreRelease runs if it is accepted.
void TSyncStatusPanel::ReleaseBrake() {
    const runreport::TReleasable what = runreport::Releasable(lastRead_);
    if (!what.brake) {
        errorreport::Report(QString::fromStdString(what.why));
        return;
    }
    // The users held, as the plan lists them, and the question naming their count and the cycle
    // that would act on the answer.
    auto *box = new QDialog(this);
    box->setObjectName(QStringLiteral("ConfirmBrakeRelease"));
    box->setWindowTitle(QStringLiteral("Release the deletion brake"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    auto *layout = new QVBoxLayout(box);
    auto *question =
        new QLabel(QString::fromStdString(syncrun::ReleaseQuestion(*what.brake, what.nextRun)), box);
    question->setObjectName(QStringLiteral("L_brake_question"));
    question->setWordWrap(true);
    layout->addWidget(question);
    const auto &users = what.brake->users;
    auto *table = new QTableWidget(static_cast<int>(users.size()), 3, box);
    table->setObjectName(QStringLiteral("T_brake_held"));
    table->setHorizontalHeaderLabels(
        {QStringLiteral("nif"), QStringLiteral("name"), QStringLiteral("company")});
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->verticalHeader()->hide();
    for (int row = 0; row < static_cast<int>(users.size()); ++row) {
        const syncrun::THeldUser &u = users[static_cast<size_t>(row)];
        int column = 0;
        for (const std::string *text : {&u.nif, &u.name, &u.company})
            table->setItem(row, column++, new QTableWidgetItem(QString::fromStdString(*text)));
    }
    table->resizeColumnsToContents();
    table->horizontalHeader()->setStretchLastSection(true);
    layout->addWidget(table);
    auto *buttons = new QDialogButtonBox(box);
    QPushButton *yes = buttons->addButton(QStringLiteral("Release"), QDialogButtonBox::AcceptRole);
    yes->setObjectName(QStringLiteral("Btn_brake_confirm"));
    QPushButton *no = buttons->addButton(QDialogButtonBox::Cancel);
    // Cancel is the default, so pressing Enter straight away does not release any deletions.
    no->setDefault(true);
    no->setFocus();
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, box, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, box, &QDialog::reject);
    // Captured by value: `what` is gone by the time the operator answers, and a refresh may have
    // replaced lastRead_ by then. The users stored are therefore the ones listed in the dialog.
    const syncrun::TBrake brake = *what.brake;
    connect(box, &QDialog::accepted, this,
            [this, brake] { errorreport::Guarded([&] { StoreRelease(brake); }); });
    box->resize(640, 360);
    // Blocks input to the parent window without a nested event loop, so the timer and the watcher
    // keep refreshing the panel meanwhile.
    box->open();
}

void TSyncStatusPanel::StoreRelease(const syncrun::TBrake &brake) {
    // What "BS2_VORLAN brake release" stores: the nifs shown, not a number.
    syncrun::StoreBrakeRelease(readFolder_, brake.users, Now());
    // Reached only when storing did not throw; it shows the new state at once instead of waiting
    // for the folder watcher.
    Refresh();
}

void TSyncStatusPanel::WithdrawRelease() {
    const syncrun::TWithdrawal result = syncrun::WithdrawBrakeRelease(readFolder_);
    // Only a running cycle needs a message; after the other results the refreshed buttons and text
    // show where things stand.
    if (result == syncrun::TWithdrawal::CycleRunning)
        errorreport::Report(QString::fromStdString(syncrun::WithdrawalText(result)));
    Refresh();
}

// Called at the end of each refresh, so it must cope with being given the same folder again and
// again.
void TSyncStatusPanel::Watch(const std::string &folder) {
    // The service replaces the file by a rename, which the folder reports; a folder made later is
    // picked up at the next refresh.
    const QString dir = QString::fromStdString(folder);
    // Qt prints a warning when asked to remove an empty list, hence the second test.
    if (folder != watched_ && !watcher_->directories().isEmpty())
        watcher_->removePaths(watcher_->directories());
    watched_ = folder;
    // Qt drops a watched folder that is deleted. Checking the watcher's own list, and not just
    // watched_, lets the folder be added again once it is back.
    if (!dir.isEmpty() && !watcher_->directories().contains(dir) && QFileInfo(dir).isDir())
        watcher_->addPath(dir);
}

// The ages and the status may have moved on while the panel was hidden, so it reads at once and
// does not wait a minute for the first tick.
void TSyncStatusPanel::showEvent(QShowEvent *event) {
    QFrame::showEvent(event);
    Refresh();
    timer_->start();
}

// Only the timer stops: the folder watcher stays active, so a hidden panel still refreshes when
// the folder changes.
void TSyncStatusPanel::hideEvent(QHideEvent *event) {
    QFrame::hideEvent(event);
    timer_->stop();
}
