#pragma once

// When the service alerts: a failed cycle (once `alert-after-failures` cycles in a row failed),
// deletions held by the brake, and the first good cycle after either. One alert per change of
// state, never one per cycle: the state lives in a small file of the data folder, so that a
// restart neither repeats an alert nor forgets one.
#include "Generics/DateTime.h"
#include "sync/RunOutcome.h"

#include <cstdint>
#include <optional>
#include <string>

namespace syncrun {

// The file of a data folder that keeps the alert state between cycles and restarts.
inline constexpr const char *kAlertStateFileName = "alert-state.json";

// What a cycle means for the alerts.
enum class TCycleKind {
    Good,    // completed, with or without errors, the brake holding nothing
    Failed,  // did not complete
    Held,    // completed, but the brake held its deletions
    Stopped, // ended by a stop request: says nothing about the site's health
};
TCycleKind CycleKindOf(const TRunOutcome &outcome);

enum class TAlertKind { None, Failed, Held, Recovered };
// "failed" | "held" | "recovered" | "" (None).
const char *AlertKindName(TAlertKind kind);
TAlertKind AlertKindOfName(const std::string &name); // None for anything else

// The state the last alert left, as the state file keeps it.
struct TAlertState {
    // The open problem the last alert announced: None (all well), Failed or Held.
    TAlertKind open = TAlertKind::None;
    int32_t failures = 0;               // failed cycles in a row
    std::optional<dt::TDateTime> since; // when the open problem (or the run of failures) began
    // An alert that no configured way delivered; sent again at the next cycle unless the state
    // changes first.
    TAlertKind undelivered = TAlertKind::None;

    bool operator==(const TAlertState &) const = default;
};

struct TAlertStep {
    TAlertState next; // to be stored (with `undelivered` set after the delivery)
    TAlertKind alert = TAlertKind::None;
    bool retry = false; // the alert is an undelivered one sent again, not a new change of state
};

// The step a cycle of `kind`, ended at `ended`, makes from `last` when `afterFailures` failed
// cycles in a row make an alert (values below 1 count as 1).
TAlertStep NextAlert(const TAlertState &last, TCycleKind kind, dt::TDateTime ended, int32_t afterFailures);

// The state file's text, and its reading; AppError naming what is wrong when it is not such a
// state.
std::string AlertStateJson(const TAlertState &state);
TAlertState ParseAlertState(const std::string &text);

} // namespace syncrun
