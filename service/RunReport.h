#pragma once

// What the service writes about its runs beside the journal and logs/: the status file
// status.json (its members and reading in sync/StatusFile.h), the audit trail
// audit/audit_yyyymmdd.jsonl, the optional metrics file, and the exit status of a run started by
// hand.
#include "Generics/DateTime.h"
#include "Generics/Json.h"
#include "Generics/PrivateFile.h"
#include "service/ExitCodes.h"
#include "sync/RunOutcome.h"
#include "sync/StatusFile.h"

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

namespace runreport {

inline constexpr const char *kAuditFolderName = "audit";

// Exit statuses of --run-once, sync --only and status (defined in service/ExitCodes.h).
inline constexpr int kExitCompleted = ::kExitOk;
inline constexpr int kExitFailed = ::kExitFailed;
inline constexpr int kExitUsage = ::kExitUsage;
inline constexpr int kExitCompletedWithErrors = ::kExitCompletedWithErrors;
inline constexpr int kExitNoRunRecorded = ::kExitNoRunRecorded;

// The last run's figures as a Prometheus text exposition.
std::string MetricsText(const TServiceStatus &status);

// {"name", "group", "expiry"} of a user, or null.
void WriteUserFields(json::Writer &w, const std::optional<syncrun::TUserFields> &fields);

// One audit line (JSON, no line break) for a change attempted, or a record skipped.
std::string AuditLine(dt::TDateTime when, const std::string &runId, const syncrun::TDecision &d,
                      const syncrun::TApplied &a);

// --run-once and sync --only: 0 completed, 3 completed with a record skipped or a change refused,
// 1 failed (or the log could not be written).
int RunExitCode(const syncrun::TRunOutcome &outcome, const std::string &logError);

// The status exit code: 0, 3 or 1 after the last run's outcome, 4 when no run is recorded.
int StatusExitCode(const TServiceStatus &status);

// The status for a person, at `now`. A cycle recorded as running by a process that has ended
// (CycleInterrupted) shows as interrupted.
std::string StatusText(const TServiceStatus &status, dt::TDateTime now);

// Writes the status, the audit trail and the metrics file of the cycles run in one folder.
// Failures to write them are kept as log failures (TLogFailures) and never stop a cycle.
class TCycleReport {
public:
    explicit TCycleReport(std::string dataFolder);

    // A cycle starts, under the run lock: state "running" with this process's id. A cycle still
    // recorded as running by another process ended without its end: it is recorded as failed
    // first.
    void Begin();
    // The service starts: a cycle recorded as running by a process that has ended is recorded as
    // failed (RecordInterrupted), and the metrics say so.
    void RecoverInterrupted();
    // A run that writes audit lines only (sync --only): the status is left to the cycles.
    void BeginAudit();
    // One audit line (TRunOptions::onApplied). The day's file stays open until CloseAudit (or
    // End), another opened when the day changes.
    void Audit(const syncrun::TDecision &d, const syncrun::TApplied &a);
    void CloseAudit();
    // The cycle ended: state "idle", its outcome, the failure counter and the metrics file.
    void End(const syncrun::TRunOutcome &outcome, const std::string &logError);
    // The scheduler stored the next run.
    void SetNextRun(std::optional<dt::TDateTime> when);

    // The status as last written (or read at Begin).
    const TServiceStatus &Status() const { return status_; }
    std::string StatusFile() const { return folder_ + kStatusFileName; }

private:
    void Load();
    void Save();
    void WriteMetrics();

    std::string folder_;
    TServiceStatus status_;
    std::string runId_;
    std::unique_ptr<privatefile::TAppendFile> audit_;
    std::string auditName_;
    bool auditFolderChecked_ = false;
};

} // namespace runreport
