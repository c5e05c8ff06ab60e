#pragma once

// The texts of a plan that every program shows alike: what a write changes, the totals per
// action and the groups to create. The plan command prints them in its table; the settings
// program in its plan view.
#include "Generics/DateTime.h"
#include "sync/Decision.h"

#include <string>

namespace syncrun {

// A user's date-time for people: yyyy-mm-dd hh:mm (UTC).
std::string ShortTime(dt::TDateTime t);

// The fields a write changes, before -> after ("expiry: 2026-02-01 00:00 -> 2027-07-07 00:00"),
// apart by "; "; "no change" when BioStar 2 holds them already; the reason of a decision that
// writes nothing.
std::string ChangesText(const TDecision &d);

// "create 0, update 1, redate 30, delete 1, absent 5, skip 0, protected 0".
std::string TotalsText(const TActionCounts &counts);

// The groups a run would create, apart by ", "; "none" when it creates none.
std::string GroupsToCreateText(const TPlan &plan);

// The brake's line when the plan's deletions exceed a limit ("BRAKE: 3 deletions held ..."), with
// how to release them; empty otherwise.
std::string PlanBrakeText(const TPlan &plan);

} // namespace syncrun
