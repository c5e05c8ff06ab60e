/*
 * Shows the service's recorded status as lines of text with a health colour and lets the operator
 * release a held deletion brake. Refresh() is the common path: it reads the status from the folder
 * folder_ supplies, has SyncStatusText form the text and health, updates the label and button, and
 * aims the watcher at the folder. It runs when the panel is shown, each minute while visible, when
 * the watched folder changes and after a release. lastRead_ and readFolder_ keep the last reading,
 * so ReleaseBrake() acts on what is on screen.
 */
#include "settings/SyncStatus.h"

#include "Generics/RunLock.h"
#include "settings/ErrorReport.h"
#include "sync/Brake.h"

#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <exception>

namespace {

// The ages in the text grow even when no file changes, so the panel needs a refresh by time as
// well.
constexpr std::chrono::minutes kAgeRefresh{1};

// The system clock may tick finer than milliseconds, and that narrowing needs an explicit cast.
dt::TDateTime Now() {
    return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

std::string WhenText(dt::TDateTime t, dt::TDateTime now) {
    return LocalMinuteText(t) + " (" + runreport::Age(t, now) + ")";
}

// Other outcomes, unknown ones included, are shown as they were recorded.
std::string OutcomeWords(const std::string &outcome) {
    if (outcome == "completed_with_errors")
        return "completed with errors";
    return outcome.empty() ? std::string("no outcome") : outcome;
}

// The outcome decides first; a log error then lowers Ok or None to Warning but never softens a
// failure. An empty or unknown outcome counts as Failed.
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

// None has no colour of its own and returns the caller's.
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

std::string LocalMinuteText(dt::TDateTime t) {
    const dt::LocalTime l = dt::ToLocal(t);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", l.year, l.month, l.day, l.hour, l.minute);
    return buf;
}

// Health starts from the last run and can only get worse further down: a dead process or a held
// brake turns Ok or None into Warning, while Failed stays.
TSyncStatusText SyncStatusText(const runreport::TStatusRead &read, dt::TDateTime now,
                               std::optional<int32_t> brakeRelease) {
    TSyncStatusText out;
    // Tested before the missing file, so a file that exists but cannot be read is not reported as
    // never written.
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
    // The break goes before each line except the first, so the text has no empty line at either
    // end.
    auto line = [&text](const std::string &l) { text += (text.empty() ? "" : "\n") + l; };
    if (s.state == "running") {
        // A process that died during a cycle leaves "running" in the file, and the pid tells that
        // case apart. Without a positive pid there is nothing to check and the state is believed.
        if (s.pid > 0 && !ProcessAlive(s.pid)) {
            line("The service (pid " + std::to_string(s.pid) + ") ended during a refresh cycle.");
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
             std::to_string(r.writeRefused) + ", delete refused " + std::to_string(r.deleteRefused) + ".");
    } else {
        line("No run recorded yet.");
    }
    std::string next =
        "Next run: " + (s.nextRun ? LocalMinuteText(*s.nextRun) : std::string("not scheduled"));
    next += " \u00B7 Failures in a row: " + std::to_string(s.consecutiveFailures);
    // The last success is added only when the last run was not a clean one; after "completed" it
    // would repeat that run.
    if (s.lastRun && s.lastRun->outcome != "completed")
        next +=
            " \u00B7 Last success: " + (s.lastSuccess ? WhenText(*s.lastSuccess, now) : std::string("never"));
    line(next);
    if (s.logError)
        line("The log could not be written: " + *s.logError);
    // BrakeHeld() has checked both lastRun and its brake, which the next line dereferences.
    if (BrakeHeld(s)) {
        line("Deletion brake: " + syncrun::BrakeText(*s.lastRun->brake) + ".");
        // The release is a ceiling: with 12 stored, the line says the next cycle deletes if there
        // are at most 12.
        if (brakeRelease)
            line("Released: the next refresh cycle makes its deletions if they are at most " +
                 std::to_string(*brakeRelease) + ".");
        if (out.health == TSyncHealth::Ok || out.health == TSyncHealth::None)
            out.health = TSyncHealth::Warning;
    }
    out.text = text;
    return out;
}

// The order matters: each test guards the dereference in the next one.
bool BrakeHeld(const runreport::TServiceStatus &status) {
    return status.lastRun && status.lastRun->brake && status.lastRun->brake->held;
}

// Reads nothing yet and leaves the timer stopped; the first reading comes with showEvent().
TSyncStatusPanel::TSyncStatusPanel(QWidget *parent) : QFrame(parent) {
    setObjectName(QStringLiteral("P_sync_status"));
    auto *row = new QHBoxLayout(this);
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
    // Stays hidden until Refresh() finds a held brake with no release stored.
    Btn_brake_release->hide();
    actions_->addWidget(Btn_brake_release);
    connect(Btn_brake_release, &QPushButton::clicked, this,
            [this] { errorreport::Guarded([this] { ReleaseBrake(); }); });

    watcher_ = new QFileSystemWatcher(this);
    connect(watcher_, &QFileSystemWatcher::directoryChanged, this, [this] { Refresh(); });
    timer_ = new QTimer(this);
    timer_->setInterval(std::chrono::duration_cast<std::chrono::milliseconds>(kAgeRefresh));
    connect(timer_, &QTimer::timeout, this, [this] { Refresh(); });
}

void TSyncStatusPanel::Refresh() {
    std::string folder;
    // A folder source that is not set or that throws both end as an empty folder, so the panel
    // still refreshes.
    try {
        folder = folder_ ? folder_() : std::string();
    } catch (const std::exception &) {
        folder.clear();
    }
    // An empty folder is read as "./", but Watch() below gets the empty text itself and then
    // watches nothing.
    readFolder_ = folder.empty() ? std::string("./") : folder;
    lastRead_ = runreport::ReadStatus(readFolder_);
    const bool held = lastRead_.status && BrakeHeld(*lastRead_.status);
    std::optional<int32_t> release;
    if (held) {
        try {
            release = syncrun::ReadBrakeRelease(readFolder_);
        } catch (const std::exception &) {
            release.reset(); // an unreadable release is none: the button offers a new one
        }
    }
    const TSyncStatusText shown = SyncStatusText(lastRead_, Now(), release);
    // Once a release is stored the button goes away, so the refresh after a click hides it.
    Btn_brake_release->setVisible(held && !release);
    health_ = shown.health;
    L_sync_status->setText(QString::fromStdString(shown.text));
    QPalette p = L_sync_status->palette();
    // The plain colour comes from the panel's palette, not the label's: the label still holds the
    // colour of the previous refresh, and a red would otherwise remain when health returns to
    // None.
    p.setColor(QPalette::WindowText, ColourOf(health_, palette().color(QPalette::WindowText)));
    L_sync_status->setPalette(p);
    Watch(folder);
}

// Uses the folder of the last reading instead of asking folder_ again, so the release lands beside
// the status shown even if the setting has changed since. If 12 deletions were held, 12 is stored.
void TSyncStatusPanel::ReleaseBrake() {
    if (!lastRead_.status || !BrakeHeld(*lastRead_.status))
        return;
    // What "BS2_VORLAN brake release" stores: the number held, not a new limit.
    syncrun::StoreBrakeRelease(readFolder_, lastRead_.status->lastRun->brake->deletions);
    Refresh();
}

void TSyncStatusPanel::Watch(const std::string &folder) {
    // The service replaces the file by a rename, which the folder reports; a folder made later is
    // picked up at the next refresh.
    const QString dir = QString::fromStdString(folder);
    // A changed folder drops the old watch first, so changes in the former folder no longer cause
    // refreshes.
    if (folder != watched_ && !watcher_->directories().isEmpty())
        watcher_->removePaths(watcher_->directories());
    watched_ = folder;
    // Adds the folder only if it exists and is not watched yet. Qt drops a folder that is deleted,
    // so this test also takes it up again once it is back.
    if (!dir.isEmpty() && !watcher_->directories().contains(dir) && QFileInfo(dir).isDir())
        watcher_->addPath(dir);
}

// Refreshes at once instead of leaving ages up to a minute old until the first timer tick.
void TSyncStatusPanel::showEvent(QShowEvent *event) {
    QFrame::showEvent(event);
    Refresh();
    timer_->start();
}

// Only the timer stops; the watcher stays active, so a change in the folder still refreshes a
// hidden panel.
void TSyncStatusPanel::hideEvent(QHideEvent *event) {
    QFrame::hideEvent(event);
    timer_->stop();
}
