#pragma once

// What one synchronisation run produced, as a value its callers read: the service, --run-once,
// sync --only and the settings program's manual run.
#include "Generics/DateTime.h"
#include "sync/Decision.h"
#include "sync/PeopleReport.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace syncrun {

// Counters of one run. The first group counts what BioStar 2 accepted (or refused); the last
// three are the summary line's, which count categories met, not successes.
struct TRunCounts {
    int32_t created = 0;
    int32_t updated = 0;
    int32_t redated = 0;
    int32_t deleted = 0;
    int32_t absent = 0;         // inactive workers whose user was already gone
    int32_t deleteRefused = 0;  // deletions refused, answered with an error or not answered
    int32_t writeRefused = 0;   // creations and writes likewise
    int32_t skipped = 0;        // records that cannot be handled
    int32_t protectedUsers = 0; // employees whose user the sync never touches
    int32_t expired = 0;        // leavers' users whose expiry was ended (leaver-action "expire")
    int32_t unchanged = 0;      // users not written because they hold the values already
    int32_t held = 0;           // deletions the brake held back
    int32_t disabled = 0;       // users disabled (leaver-action or orphan-action "disable")
    int32_t enabled = 0;        // users this service had disabled, enabled again for a worker active again
    int32_t orphans = 0;        // users of the company groups whose ids the list does not hold

    int32_t newOrUpdated = 0;
    int32_t summaryDeleted = 0;
    int32_t repeated = 0;

    // Writes and deletions sent to BioStar 2, and those that did not succeed.
    int32_t Attempts() const {
        return created + updated + redated + expired + disabled + deleted + absentByServer + Failures();
    }
    int32_t Failures() const { return deleteRefused + writeRefused; }
    // Deletions the server answered with "user not found": attempted, and not failed.
    int32_t absentByServer = 0;
};

enum class TRunState {
    Completed,
    Failed,  // login, VORLAN, journal, list, or most writes refused
    Stopped, // a stop request between two employees
};

struct TRunOutcome {
    TRunState state = TRunState::Failed;
    std::string message; // why the run failed or stopped; empty when it completed
    dt::TDateTime started = dt::Unset();
    dt::TDateTime ended = dt::Unset();
    int32_t employees = 0; // elements of the list (of the --only selection)
    TRunCounts counts;
    // Set when the run's deletions exceeded a brake limit: held, or let through by a release.
    std::optional<TBrake> brake;
    // Of a whole run that decided: the orphans it met and the employees whose access ends soon.
    std::optional<TPeopleReport> people;

    bool Completed() const { return state == TRunState::Completed; }
    // Completed, but some employee was skipped, some write or deletion refused, or the brake held
    // the deletions.
    bool CompletedWithErrors() const {
        return Completed() && (counts.skipped > 0 || counts.Failures() > 0 || counts.held > 0);
    }
    // "completed" | "completed_with_errors" | "failed" (a stopped run is a failed one).
    const char *OutcomeName() const;
};

// How one employee's change went in BioStar 2.
struct TApplied {
    enum class TResult {
        Ok,
        Refused, // the server answered with an error code or status
        Failed,  // no answer, or the change could not be sent
    };
    TAction action = TAction::Skip; // what was done: a Create when an Update fell back to it
    TResult result = TResult::Ok;
    std::string code;    // the server's code (or HTTP status) when refused
    std::string message; // the server's message, or the failure's
};
const char *ResultName(TApplied::TResult result); // "ok" | "refused" | "failed"

// Employees a run applies together: their journal rows are one transaction, their updates one
// bulk request (at most the server's 100 rows).
inline constexpr size_t kApplyBatch = 100;

struct TRunOptions {
    // Asked between two employees; true stops the run as a failed run stops.
    std::function<bool()> stopRequested;
    // Called after each change attempted on BioStar 2 and each record skipped.
    std::function<void(const TDecision &, const TApplied &)> onApplied;
    // Only these nifs, without marking the other rows unseen and without the clean-up.
    std::optional<std::set<std::string>> only;
    // With `only`: the orphans among these nifs are decided on too (explain of a user the list
    // does not hold).
    bool orphansOfOnly = false;
    // Why the list is missing when the run gets none (what VORLAN answered), for its error line;
    // empty: "The employee list is missing".
    std::string missingListReason;
    // Employees applied together, 1 to kApplyBatch; tests make it small to see many batches.
    size_t batch = kApplyBatch;
};

// A whole run's share of failed writes above which the run counts as failed.
bool MostWritesFailed(const TRunCounts &counts);

// One line that says how a run ended: `what`, then "completed: 38 employees, created 0, ...",
// "completed with errors: ...", "failed: <why>" or "stopped: <where>"; a log that could not be
// written is added.
std::string OutcomeLine(const std::string &what, const TRunOutcome &outcome, const std::string &logError);

} // namespace syncrun
