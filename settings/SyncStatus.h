#pragma once

#include "Generics/DateTime.h"
#include "sync/Brake.h"
#include "sync/StatusFile.h"

#include <QFrame>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class QFileSystemWatcher;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QTableWidget;
class QTimer;

// How the service's synchronisation goes, as the line shows it.
enum class TSyncHealth {
    None,    // no run recorded yet
    Ok,      // the last run completed
    Warning, // completed with errors, or the log could not be written
    Failed,  // the last run failed, or the status file cannot be read
};

struct TSyncStatusText {
    std::string text; // one to four lines apart by "\n"
    TSyncHealth health = TSyncHealth::None;
};

using runreport::LocalMinuteText;

// The status line's text for what reading the status file gave, at `now` (times in local time),
// with the number of users a waiting "brake release" names.
TSyncStatusText SyncStatusText(const runreport::TStatusRead &read, dt::TDateTime now,
                               std::optional<int32_t> brakeRelease = std::nullopt);

// The last run's deletions were held by the brake.
bool BrakeHeld(const runreport::TServiceStatus &status);

// The sync's health on the configuration page, from the status file the service writes in its
// data folder. Reading it is cheap (a small local file), so it happens on the UI thread: when the
// line is shown, when the file changes, on the owner's request (after a service action) and once
// a minute while shown, so that "ago" stays true.
class TSyncStatusPanel : public QFrame {
    Q_OBJECT
public:
    explicit TSyncStatusPanel(QWidget *parent = nullptr);

    // The service's data folder, asked at every refresh (the service may have been created since).
    void SetFolderSource(std::function<std::string()> folder) { folder_ = std::move(folder); }
    // Reads the status file again and shows it.
    void Refresh();
    const runreport::TStatusRead &LastRead() const { return lastRead_; }
    TSyncHealth Health() const { return health_; }

    QLabel *L_sync_status = nullptr;
    // Shown while the last run's deletions are held and not yet released: shows the users held
    // and, once confirmed, lets the next cycle make those deletions, as "BS2_VORLAN brake
    // release" does.
    QPushButton *Btn_brake_release = nullptr;
    // Shown while a release waits for the next cycle: withdraws it ("BS2_VORLAN brake cancel").
    QPushButton *Btn_brake_cancel = nullptr;
    // Room at the right of the line for actions on what it shows (releasing a held deletion brake).
    QHBoxLayout *ActionRow() const { return actions_; }
    // The employees whose access ends soon, as the last completed cycle found them (people.json):
    // a heading with their number (or why the list cannot be read) and a row per employee.
    QLabel *L_expiring = nullptr;
    QTableWidget *T_expiring = nullptr;

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void Watch(const std::string &folder);
    void ShowExpiring();
    void ReleaseBrake();
    void StoreRelease(const syncrun::TBrake &brake);
    void WithdrawRelease();

    std::function<std::string()> folder_;
    runreport::TStatusRead lastRead_;
    TSyncHealth health_ = TSyncHealth::None;
    QFileSystemWatcher *watcher_ = nullptr;
    QTimer *timer_ = nullptr;
    QHBoxLayout *actions_ = nullptr;
    std::string watched_;
    std::string readFolder_; // of the last refresh
};
