#pragma once

// The service's status file status.json, as the service writes it and as the status command and
// the settings program read it: its members, its text, where the installed service keeps it.
#include "Generics/DateTime.h"
#include "sync/Brake.h"
#include "sync/RunOutcome.h"

#include <cstdint>
#include <optional>
#include <string>

namespace runreport {

inline constexpr const char *kStatusFileName = "status.json";
// The program whose process a status names (the service, --run-once).
inline constexpr const char *kServiceProgramName = "BS2_VORLAN";

struct TLastRun {
    dt::TDateTime started = dt::Unset();
    dt::TDateTime ended = dt::Unset();
    std::string outcome; // "completed" | "completed_with_errors" | "failed"
    std::string message;
    int32_t employees = 0;
    int32_t created = 0, updated = 0, redated = 0, deleted = 0;
    int32_t deleteRefused = 0, writeRefused = 0, skipped = 0;
    int32_t expired = 0, unchanged = 0, deleteHeld = 0;
    // Users disabled, enabled again, and users of the company groups the list no longer holds.
    int32_t disabled = 0, enabled = 0, orphans = 0;
    // Set when the run's deletions exceeded a brake limit (held, or let through by a release).
    std::optional<syncrun::TBrake> brake;
};

// The counts of a run that are named only when there are some: ", expired 2, orphans 1"; empty
// when all are 0.
std::string OtherCountsText(const TLastRun &r);

// The members of status.json.
struct TServiceStatus {
    std::string version;
    std::string state = "idle"; // "running" | "idle"
    int32_t pid = 0;
    std::optional<dt::TDateTime> runStarted; // while running: when the cycle began
    std::optional<dt::TDateTime> nextRun;
    std::optional<TLastRun> lastRun;
    std::optional<dt::TDateTime> lastSuccess;
    int32_t consecutiveFailures = 0;
    std::optional<std::string> logError;
};

std::string StatusJson(const TServiceStatus &status);
// Fails with an AppError naming what is wrong when the text is not such a status.
TServiceStatus ParseStatus(const std::string &text);

// A run's outcome as the status records it.
TLastRun LastRunOf(const syncrun::TRunOutcome &outcome);

// Whether the status says a cycle runs while the process it names has ended (or is another
// program now).
bool CycleInterrupted(const TServiceStatus &status);
// Records such a cycle, at `now`, as the failed last run ("the cycle was interrupted: process N
// ended"), counted among the failures in a row.
void RecordInterrupted(TServiceStatus &status, dt::TDateTime now);

// What reading the status file of one folder gave.
struct TStatusRead {
    std::string file; // the full name of the file read
    bool found = false;
    std::string text;                     // the file as it is, when found
    std::optional<TServiceStatus> status; // when found and understood
    std::string error;                    // why it could not be read or understood; empty otherwise
};
// Reads `folder`'s status file (a missing separator at the end is added). Never raises.
TStatusRead ReadStatus(const std::string &folder);

// The data folder of the installed service: the folder of its ImagePath, or `fallback` (the
// folder the service program lies in) when ImagePath names none. Ends with a separator.
std::string InstalledDataFolder(const std::string &fallback);

// How long ago `from` was at `now`, for people: "42s ago", "5m ago", "3h 12m ago", "2d 4h ago".
std::string Age(dt::TDateTime from, dt::TDateTime now);

// yyyy-mm-dd hh:mm in the machine's time, as the log writes its times.
std::string LocalMinuteText(dt::TDateTime t);

// What "brake release" would approve: the brake of the last run with the users it held; without
// one, `why` says why nothing can be released.
struct TReleasable {
    std::optional<syncrun::TBrake> brake;
    std::string why;
    std::string nextRun; // when the cycle that would use a release runs (local time); empty when unknown
};
TReleasable Releasable(const TStatusRead &read);

} // namespace runreport
