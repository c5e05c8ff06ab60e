#pragma once

// What the service writes about its runs beside the journal and logs/: the status file
// status.json, the audit trail audit/audit_yyyymmdd.jsonl, the optional metrics file, and the
// exit status of a run started by hand.
#include "Generics/DateTime.h"
#include "Generics/Json.h"
#include "sync/RunOutcome.h"

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

namespace runreport {

inline constexpr const char *kStatusFileName = "status.json";
inline constexpr const char *kAuditFolderName = "audit";

// Exit statuses of --run-once, sync --only and status.
inline constexpr int kExitCompleted = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitCompletedWithErrors = 3;
inline constexpr int kExitNoRunRecorded = 4;

struct TLastRun {
    dt::TDateTime started = dt::Unset();
    dt::TDateTime ended = dt::Unset();
    std::string outcome; // "completed" | "completed_with_errors" | "failed"
    std::string message;
    int32_t employees = 0;
    int32_t created = 0, updated = 0, redated = 0, deleted = 0;
    int32_t deleteRefused = 0, writeRefused = 0, skipped = 0;
    int32_t expired = 0, unchanged = 0, deleteHeld = 0;
    // Set when the run's deletions exceeded a brake limit (held, or let through by a release).
    std::optional<syncrun::TBrake> brake;
};

// The members of status.json.
struct TServiceStatus {
    std::string version;
    std::string state = "idle"; // "running" | "idle"
    int32_t pid = 0;
    std::optional<dt::TDateTime> nextRun;
    std::optional<TLastRun> lastRun;
    std::optional<dt::TDateTime> lastSuccess;
    int32_t consecutiveFailures = 0;
    std::optional<std::string> logError;
};

std::string StatusJson(const TServiceStatus &status);
// Fails with an AppError naming what is wrong when the text is not such a status.
TServiceStatus ParseStatus(const std::string &text);

// The last run's figures as a Prometheus text exposition.
std::string MetricsText(const TServiceStatus &status);

// A run's outcome as the status records it.
TLastRun LastRunOf(const syncrun::TRunOutcome &outcome);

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

// The status for a person, at `now`.
std::string StatusText(const TServiceStatus &status, dt::TDateTime now);

// The data folder of the installed service: the folder of its ImagePath, or `fallback` (the
// running executable's folder) when ImagePath names none. Ends with a separator.
std::string InstalledDataFolder(const std::string &fallback);

// Writes the status, the audit trail and the metrics file of the cycles run in one folder.
// Failures to write them are kept as log failures (TLogFailures) and never stop a cycle.
class TCycleReport {
public:
    explicit TCycleReport(std::string dataFolder);

    // A cycle starts: state "running" with this process's id.
    void Begin();
    // A run that writes audit lines only (sync --only): the status is left to the cycles.
    void BeginAudit();
    // One audit line (TRunOptions::onApplied).
    void Audit(const syncrun::TDecision &d, const syncrun::TApplied &a);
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

    std::string folder_;
    TServiceStatus status_;
    std::string runId_;
};

} // namespace runreport
