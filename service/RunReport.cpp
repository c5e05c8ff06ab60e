/*
 * Records what a refresh cycle did: in the status file, the day's audit file, an optional metrics
 * file and the people report. Begin loads the status and marks it running, Audit appends a line
 * per decision, and End stores the outcome and marks it idle; RecoverInterrupted settles a cycle
 * that never reached End. All of them work on the one status held in TCycleReport, and saving
 * writes it whole. The free functions turn such a status into metrics, readable text and exit
 * codes. A failed write is passed to TLogFailures and does not stop the cycle.
 */
#include "service/RunReport.h"

#include "Generics/APIRegistry.h"
#include "Generics/AppError.h"
#include "Generics/AppServiceMin.h"
#include "Generics/Json.h"
#include "Generics/Parameters.h"
#include "Generics/PrivateFile.h"
#include "Generics/RunLock.h"
#include "Generics/SettingsCatalogue.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <sstream>

namespace runreport {

namespace {

using json::WriteKey;
using json::WriteString;

// The optional settings value naming the metrics file; empty for none.
std::string MetricsFileSetting() {
    return TAPIRegistry::GetString(AppConfFolder, catalogue::metrics_file);
}

dt::TDateTime Now() {
    return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

// The count is in milliseconds, so 1741599021250 gives 1741599021.25.
double Seconds(dt::TDateTime t) {
    return static_cast<double>(t.time_since_epoch().count()) / 1000.0;
}

// Cuts the date and the time out of the ISO text and drops the milliseconds:
// 2025-03-10T09:30:21.250Z reads "2025-03-10 09:30:21 UTC".
std::string Readable(dt::TDateTime t) {
    std::string iso = dt::FormatIsoUtc(t); // yyyy-mm-ddThh:nn:ss.zzzZ
    return iso.substr(0, 10) + " " + iso.substr(11, 8) + " UTC";
}

// An id for one cycle: its start (UTC) and the process.
std::string RunId(dt::TDateTime started) {
    // A start at 2025-03-10T09:30:21.250Z in process 4120 gives "20250310T093021.250Z-4120".
    std::string iso = dt::FormatIsoUtc(started);
    std::string compact;
    for (char c : iso)
        if (c != '-' && c != ':')
            compact += c;
    return compact + "-" + std::to_string(CurrentProcessId());
}

// The day is local while the times inside the lines are UTC. One hour east of UTC, a line written
// at 00:30 on 11 March goes into the file 20250311 with a time of 23:30 on 10 March.
std::string LocalDay(dt::TDateTime t) {
    const dt::LocalTime l = dt::ToLocal(t);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d", l.year, l.month, l.day);
    return buf;
}

} // namespace

// Missing fields are written as null rather than left out, so a reader finds the key with or
// without a user behind it.
void WriteUserFields(json::Writer &w, const std::optional<syncrun::TUserFields> &f) {
    if (!f) {
        w.Null();
        return;
    }
    w.StartObject();
    WriteKey(w, "name");
    WriteString(w, f->name);
    WriteKey(w, "group");
    WriteString(w, f->group);
    WriteKey(w, "expiry");
    WriteString(w, dt::FormatIsoUtc(f->expiry));
    // Only a disabled user says so: the lines of users never disabled stay as they were.
    if (f->disabled) {
        WriteKey(w, "disabled");
        w.Bool(true);
    }
    w.EndObject();
}

std::string MetricsText(const TServiceStatus &s) {
    std::ostringstream m;
    // The default of six digits would round a Unix time to something like 1.7416e+09; 15 digits
    // keep the seconds and milliseconds.
    m.precision(15);
    auto gauge = [&](const char *name, const char *help) {
        m << "# HELP " << name << " " << help << "\n# TYPE " << name << " gauge\n";
    };
    // Before the first run the times are written as 0, so the series exist from the start.
    gauge("bs2_vorlan_last_run_timestamp_seconds", "End of the last synchronisation run (Unix time).");
    m << "bs2_vorlan_last_run_timestamp_seconds " << (s.lastRun ? Seconds(s.lastRun->ended) : 0.0) << "\n";
    gauge("bs2_vorlan_last_success_timestamp_seconds", "End of the last completed run (Unix time).");
    m << "bs2_vorlan_last_success_timestamp_seconds " << (s.lastSuccess ? Seconds(*s.lastSuccess) : 0.0)
      << "\n";
    gauge("bs2_vorlan_last_run_outcome", "1 for the outcome of the last run, 0 for the others.");
    // Each outcome has its own line and at most one of them is 1; without a last run all are 0.
    for (const char *o : {"completed", "completed_with_errors", "failed"})
        m << "bs2_vorlan_last_run_outcome{outcome=\"" << o << "\"} "
          << (s.lastRun && s.lastRun->outcome == o ? 1 : 0) << "\n";
    gauge("bs2_vorlan_employees", "Employees in the list of the last run.");
    m << "bs2_vorlan_employees " << (s.lastRun ? s.lastRun->employees : 0) << "\n";
    gauge("bs2_vorlan_changes", "Changes of the last run by kind.");
    // A default TLastRun stands in when there is none, so each kind below still gets its line.
    const TLastRun r = s.lastRun.value_or(TLastRun{});
    const std::pair<const char *, int32_t> kinds[] = {
        {"created", r.created},
        {"updated", r.updated},
        {"redated", r.redated},
        {"deleted", r.deleted},
        {"delete_refused", r.deleteRefused},
        {"write_refused", r.writeRefused},
        {"skipped", r.skipped},
        {"expired", r.expired},
        {"unchanged", r.unchanged},
        {"delete_held", r.deleteHeld},
        {"disabled", r.disabled},
        {"enabled", r.enabled},
        {"orphans", r.orphans},
    };
    for (const auto &[kind, n] : kinds)
        m << "bs2_vorlan_changes{kind=\"" << kind << "\"} " << n << "\n";
    gauge("bs2_vorlan_consecutive_failures", "Failed runs since the last completed one.");
    m << "bs2_vorlan_consecutive_failures " << s.consecutiveFailures << "\n";
    return m.str();
}

// Builds one JSON object without a line end; Audit adds the newline that separates the entries.
std::string AuditLine(dt::TDateTime when, const std::string &runId, const syncrun::TDecision &d,
                      const syncrun::TApplied &a) {
    rapidjson::StringBuffer sb;
    json::Writer w(sb);
    w.StartObject();
    WriteKey(w, "time");
    WriteString(w, dt::FormatIsoUtc(when));
    WriteKey(w, "run");
    WriteString(w, runId);
    WriteKey(w, "nif");
    WriteString(w, d.Nif());
    if (d.orphan) {
        // A user of a company group whose id the list no longer holds.
        WriteKey(w, "orphan");
        w.Bool(true);
    }
    WriteKey(w, "action");
    // When the applied action is Absent, the decided one is named; otherwise the applied action
    // counts, even if it differs from the decision.
    WriteString(w, syncrun::ActionName(a.action == syncrun::TAction::Absent ? d.action : a.action));
    WriteKey(w, "result");
    WriteString(w, syncrun::ResultName(a.result));
    // An Ok result without a code carries neither key; any other result has both, even if they are
    // empty.
    if (a.result != syncrun::TApplied::TResult::Ok || !a.code.empty()) {
        WriteKey(w, "code");
        WriteString(w, a.code);
        WriteKey(w, "message");
        WriteString(w, a.message);
    }
    WriteKey(w, "before");
    WriteUserFields(w, d.Before());
    WriteKey(w, "after");
    // After a delete, or when the user is absent, there is no user left to describe, so null is
    // written whatever the decision holds.
    WriteUserFields(w, a.action == syncrun::TAction::Delete || a.action == syncrun::TAction::Absent
                           ? std::optional<syncrun::TUserFields>()
                           : d.After());
    w.EndObject();
    return std::string(sb.GetString(), sb.GetSize());
}

// A log error makes the exit code a failure even when the run itself completed.
int RunExitCode(const syncrun::TRunOutcome &outcome, const std::string &logError) {
    if (!logError.empty() || !outcome.Completed())
        return kExitFailed;
    return outcome.CompletedWithErrors() ? kExitCompletedWithErrors : kExitCompleted;
}

// The interruption is tested first, so that an earlier completed run cannot hide a cycle that was
// cut off. An outcome text other than the two compared here counts as failed.
int StatusExitCode(const TServiceStatus &status) {
    if (CycleInterrupted(status))
        return kExitFailed;
    if (!status.lastRun)
        return kExitNoRunRecorded;
    if (status.lastRun->outcome == "completed")
        return kExitCompleted;
    if (status.lastRun->outcome == "completed_with_errors")
        return kExitCompletedWithErrors;
    return kExitFailed;
}

std::string StatusText(const TServiceStatus &s, dt::TDateTime now) {
    std::ostringstream out;
    if (!s.lastRun) {
        out << "No run recorded yet.\n";
    } else {
        const TLastRun &r = *s.lastRun;
        out << "Last run:      ended " << Readable(r.ended) << " (" << Age(r.ended, now) << "), " << r.outcome
            << "\n";
        if (!r.message.empty())
            out << "               " << r.message << "\n";
        out << "               employees " << r.employees << ", created " << r.created << ", updated "
            << r.updated << ", redated " << r.redated << ", deleted " << r.deleted << ", delete refused "
            << r.deleteRefused << ", write refused " << r.writeRefused << ", skipped " << r.skipped
            << OtherCountsText(r) << "\n";
        // The hint about releasing the brake is shown only while the changes are held back.
        if (r.brake)
            out << "Brake:         " << syncrun::BrakeText(*r.brake)
                << (r.brake->held ? "; BS2_VORLAN brake release lets the next cycle make them" : "") << "\n";
    }
    out << "Last success:  "
        << (s.lastSuccess ? Readable(*s.lastSuccess) + " (" + Age(*s.lastSuccess, now) + ")" : "never")
        << "\n";
    out << "Next run:      " << (s.nextRun ? Readable(*s.nextRun) : "not scheduled") << "\n";
    // The same test as in StatusExitCode, so the text and the exit code agree.
    if (CycleInterrupted(s))
        out << "State:         interrupted: process " << s.pid << " ended during a refresh cycle\n";
    else
        out << "State:         " << s.state << (s.pid > 0 ? " (pid " + std::to_string(s.pid) + ")" : "")
            << "\n";
    out << "Failures:      " << s.consecutiveFailures << " in a row\n";
    if (s.logError)
        out << "Log error:     " << *s.logError << "\n";
    return out.str();
}

TCycleReport::TCycleReport(std::string dataFolder) : folder_(std::move(dataFolder)) {}

// A status that was read replaces the one in memory and an error empties it. When there is
// neither, the one in memory stays.
void TCycleReport::Load() {
    const TStatusRead read = ReadStatus(folder_);
    if (read.status)
        status_ = *read.status;
    else if (!read.error.empty())
        status_ = {}; // a damaged status is replaced by the next one written; the counters start again
}

// The program version is stamped on at each write. If writing fails, the status in memory is kept
// and the next Save writes it in full.
void TCycleReport::Save() {
    status_.version = AppVersion;
    try {
        privatefile::WriteAtomically(StatusFile(), StatusJson(status_));
    } catch (const std::exception &e) {
        TLogFailures::Record(e.what());
    }
}

// Loads first, so that the counters and the last run written by another process are carried on.
// The caller must already hold the run lock.
void TCycleReport::Begin() {
    Load();
    // Under the lock no other process runs a cycle, whatever its id has become.
    if (status_.state == "running" && status_.pid != CurrentProcessId())
        RecordInterrupted(status_, Now());
    // State, process id and start are saved before the cycle's work begins; this is what later
    // lets another process see that the cycle was cut off.
    status_.state = "running";
    status_.pid = CurrentProcessId();
    status_.runStarted = Now();
    runId_ = RunId(*status_.runStarted);
    Save();
}

// Settles an interrupted cycle without starting a new one. Status and metrics are written at once,
// so the interruption shows before the next cycle; otherwise nothing is written.
void TCycleReport::RecoverInterrupted() {
    Load();
    if (!CycleInterrupted(status_))
        return;
    RecordInterrupted(status_, Now());
    Save();
    WriteMetrics();
}

// Gives an id to audit lines written without Begin; the status is neither loaded nor changed.
void TCycleReport::BeginAudit() {
    runId_ = RunId(Now());
}

void TCycleReport::Audit(const syncrun::TDecision &d, const syncrun::TApplied &a) {
    // Taken once, so the time in the line and the day in the file name agree even at midnight.
    const dt::TDateTime now = Now();
    try {
        const std::string folder = folder_ + kAuditFolderName;
        // The name must keep the form audit_yyyymmdd.jsonl, since AuditFileDay reads the day back
        // from it and pruning goes by that.
        const std::string file = folder + "/audit_" + LocalDay(now) + ".jsonl";
        // The day's file stays open for the run. Its folder is made or checked (never a link, never
        // another user's) once, and again when the file cannot be opened: not level by level
        // before each of a run's lines. A file removed meanwhile (its folder with it) is made again.
        if (!audit_ || auditName_ != file || audit_->Unlinked()) {
            // A run that passes midnight also comes here: the name no longer matches, the old file
            // is closed and the new day's file is opened.
            audit_.reset();
            if (!auditFolderChecked_) {
                privatefile::EnsurePrivateFolder(folder);
                auditFolderChecked_ = true;
            }
            // The first attempt relies on the earlier folder check. If it fails, the folder is
            // checked or made again and the file opened once more; a second failure goes to the
            // outer handler.
            try {
                audit_ = std::make_unique<privatefile::TAppendFile>(file);
            } catch (const std::exception &) {
                auditFolderChecked_ = false;
                privatefile::EnsurePrivateFolder(folder);
                auditFolderChecked_ = true;
                audit_ = std::make_unique<privatefile::TAppendFile>(file);
            }
            auditName_ = file;
        }
        try {
            // The newline is part of the same Append call, so an entry and its line end are handed
            // over together.
            audit_->Append(AuditLine(now, runId_, d, a) + "\n");
        } catch (const std::exception &) {
            // The next line opens the file again: it may have been removed, with its folder.
            audit_.reset();
            auditFolderChecked_ = false;
            // Passed on to the outer handler, which records it. This line is not tried again; just
            // the following ones get a fresh file.
            throw;
        }
    } catch (const std::exception &e) {
        TLogFailures::Record(e.what());
    }
}

// The folder check is remembered, so a later run with the same object repeats it only if opening
// or appending fails.
void TCycleReport::CloseAudit() {
    audit_.reset();
    auditName_.clear();
}

// Closes the audit file first, then changes the status in memory as a whole, so that Save and
// WriteMetrics both show the finished run.
void TCycleReport::End(const syncrun::TRunOutcome &outcome, const std::string &logError) {
    CloseAudit();
    status_.state = "idle";
    status_.runStarted.reset();
    status_.pid = CurrentProcessId();
    status_.lastRun = LastRunOf(outcome);
    // A run completed with errors counts as completed here: it sets the last success and clears
    // the counter. Two failures in a row become three after another failed run and 0 after a
    // completed one.
    if (outcome.Completed()) {
        status_.lastSuccess = outcome.ended;
        status_.consecutiveFailures = 0;
    } else {
        ++status_.consecutiveFailures;
    }
    // An earlier log error is cleared by a run without one, so StatusText shows only that of the
    // latest run.
    if (logError.empty())
        status_.logError.reset();
    else
        status_.logError = logError;
    Save();
    WriteMetrics();
    // The orphans and the expiring list of a whole run that went through, for the settings
    // program; a failed run keeps the last one.
    if (outcome.people && outcome.Completed()) {
        try {
            syncrun::StorePeopleReport(folder_, *outcome.people);
        } catch (const std::exception &e) {
            TLogFailures::Record(e.what());
        }
    }
}

void TCycleReport::WriteMetrics() {
    std::string metrics;
    // A setting that cannot be read is treated like an empty one: no metrics are written and
    // nothing is recorded.
    try {
        metrics = MetricsFileSetting();
    } catch (const std::exception &) {
        metrics.clear();
    }
    if (!metrics.empty()) {
        try {
            // No personal data: readable by a node exporter that runs as its own user.
            privatefile::WriteAtomically(metrics, MetricsText(status_), privatefile::TReaders::Everyone);
        } catch (const std::exception &e) {
            TLogFailures::Record(e.what());
        }
    }
}

// Saves the whole status held in memory, not just this value. With nullopt StatusText says "not
// scheduled".
void TCycleReport::SetNextRun(std::optional<dt::TDateTime> when) {
    status_.nextRun = when;
    Save();
}

} // namespace runreport
