#pragma once

// The rules of a run for one employee, as pure functions: what a run does with one element of the
// VORLAN list, given the journal's answer, what BioStar 2 holds and the settings. The cycle applies
// these decisions; plan, explain and sync --only show or apply the same ones.
#include "Generics/DateTime.h"
#include "Generics/Json.h"
#include "sync/Brake.h"
#include "sync/EmployeeRecord.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace syncrun {

// Longest group name the server accepts, in characters; longer names are cut the same way for
// lookup and creation.
inline constexpr size_t kMaxGroupNameLength = 48;

// What a run does for one employee. New kinds go at the end; names are stable texts.
enum class TAction {
    Create,    // active, no user in BioStar 2
    Update,    // active, the user exists, the record is new or changed since the last run
    Redate,    // active, the user exists, the record unchanged: written again
    Delete,    // inactive worker whose user exists (or could not be read)
    Absent,    // inactive worker without a user: nothing to delete
    Skip,      // a record that cannot be handled, or an active employee whose user could not be read
    Protected, // a user the sync never touches
    Expire,    // inactive worker whose user exists, with leaver-action "expire": its expiry is ended
    Unchanged, // the user already holds what would be written, and write-unchanged-users is 0
    Held,      // a deletion the brake holds back
};
inline constexpr TAction kActions[] = {
    TAction::Create, TAction::Update,    TAction::Redate, TAction::Delete,    TAction::Absent,
    TAction::Skip,   TAction::Protected, TAction::Expire, TAction::Unchanged, TAction::Held};

// "create", "update", "redate", "delete", "absent", "skip", "protected", "expire", "unchanged",
// "held".
const char *ActionName(TAction action);

// The three values the sync keeps in a BioStar 2 user.
struct TUserFields {
    std::string name;
    std::string group; // the user group's name
    dt::TDateTime expiry = dt::Unset();
    bool operator==(const TUserFields &) const = default;
};

// What the read of one user in BioStar 2 gave.
struct TUserRead {
    enum class TState {
        NotRead, // the run did not ask (a protected user, a skipped record)
        Exists,
        Missing,
        Unknown, // the read failed; `problem` says why
    };
    TState state = TState::NotRead;
    TUserFields fields;  // when Exists
    std::string groupId; // when Exists: the id of the user's group
    std::string problem;
};

// What becomes of the user of an inactive worker (leaver-action).
enum class TLeaverAction {
    Delete, // "delete": the user goes
    Expire, // "expire": the user, its cards and its history stay; its expiry ends the day before
};

// The settings a decision depends on, read once per run, so that a change in the middle of a run
// never splits it.
struct TRunSettings {
    int32_t incDays = 0;     // E_inc_cut_date
    std::string parentGroup; // E_user_group
    // Users the sync never writes or deletes; BioStar 2's own administrator always among them,
    // the others from protected-users.
    std::set<std::string> protectedIds{kAdministratorUserId};
    TLeaverAction leaverAction = TLeaverAction::Delete;
    // The expiry a leaver's user gets with leaver-action "expire": 23:59 of the day before the run.
    dt::TDateTime leaverExpiry = dt::Unset();
    bool writeUnchanged = true; // write-unchanged-users
    int32_t brakeCount = 50;    // delete-brake-count; 0 = off
    int32_t brakePercent = 10;  // delete-brake-percent; 0 = off
    int32_t brakeMin = 5;       // delete-brake-min
    // The users an operator let through once (brake release); only a cycle uses it.
    std::optional<TBrakeRelease> brakeRelease;

    // Companies whose names BioStar 2 would cut to another company's group name -> the group
    // name each was given instead (NameGroups).
    std::map<std::string, std::string> distinctGroups;
    // The group name of a company's users (before the cut to kMaxGroupNameLength).
    const std::string &GroupOf(const std::string &company) const {
        auto at = distinctGroups.find(company);
        return at == distinctGroups.end() ? company : at->second;
    }

    static constexpr const char *kAdministratorUserId = "1";
    // Ids are kept and compared as ProtectedIdKey gives them.
    void Protect(const std::string &userId) { protectedIds.insert(ProtectedIdKey(userId)); }
    bool IsProtected(const std::string &userId) const {
        return protectedIds.count(ProtectedIdKey(userId)) > 0;
    }
    // A nif's letters may come in either case from VORLAN and from an operator: compared without it.
    static std::string ProtectedIdKey(const std::string &userId);
};

// 23:59 of the day before `now` (the machine's calendar), as every expiry is written: the date's
// wall-clock time taken as UTC.
dt::TDateTime LeaverExpiry(dt::TDateTime now);

// The decision for one element of the list.
struct TDecision {
    size_t index = 0; // position in the list, from 0
    TAction action = TAction::Skip;
    std::string nif;
    std::string fullName;
    std::string company;
    std::string reason; // one sentence, for people
    // For Skip: why the record cannot be handled, as ReadEmployee said; for an incomplete
    // leaver, why its record is incomplete.
    std::string problem;
    std::string label;                            // for Skip and incomplete: the element as the log names it
    std::optional<emp::TEmployeeRecord> employee; // absent for a record that cannot be read
    // An inactive worker whose record cannot be read in full: the leaver action applies all the
    // same, and the record stays out of the journal.
    bool incomplete = false;
    bool inJournal = false;            // the journal holds the record string
    TUserRead user;                    // as read before the decision
    std::string groupId;               // the company group's id when it exists (active employees)
    std::optional<TUserFields> before; // what BioStar 2 held, when read
    std::optional<TUserFields> after;  // what the run writes (create, update, redate, expire)
    bool sameValues = false;           // BioStar 2 already holds `after` (and the group is that one)
    int32_t listed = 1;                // elements of the list with this nif

    bool Inactive() const { return employee && employee->Inactive(); }
    // Create, update or redate: the user's three values are written.
    bool WritesUser() const;
    // What would be written is what BioStar 2 holds: an unchanged user, or a write of the same.
    bool NoChange() const {
        return (WritesUser() || action == TAction::Expire || action == TAction::Unchanged) && sameValues;
    }
};

// The values the run writes for an employee, as BioStar 2 keeps them: the name cleaned and cut,
// the group name cut, the expiry inside the years the server accepts.
TUserFields TargetFields(const emp::TEmployeeRecord &e, int32_t incDays);

// The decision for a readable employee. `user` is what BioStar 2 answered for the nif (NotRead
// for a protected one, which is never read); `groupId` the id of the employee's company group
// below the parent, empty when the run has to create it.
TDecision Decide(size_t index, const emp::TEmployeeRecord &e, bool inJournal, const TUserRead &user,
                 const TRunSettings &settings, const std::string &groupId = {});

// The decision for an element that cannot be handled, with the reason ReadEmployee gave.
TDecision DecideSkip(size_t index, const json::Value &element, const std::string &problem);

// How a list element is named in a line when it cannot be handled: nif / full name / company.
std::string DescribeElement(const json::Value &element);
// The nif text of a list element ("" when it has none).
std::string ElementNif(const json::Value &element);

// Counts of a list of decisions, by action.
struct TActionCounts {
    int32_t counts[std::size(kActions)] = {};
    int32_t &operator[](TAction a) { return counts[static_cast<size_t>(a)]; }
    int32_t operator[](TAction a) const { return counts[static_cast<size_t>(a)]; }
};
TActionCounts CountActions(const std::vector<TDecision> &decisions);

} // namespace syncrun

namespace syncrun {

// What a run started now would do: the decisions for the list, in list order.
struct TPlan {
    dt::TDateTime generated = dt::Unset();
    int32_t employees = 0; // elements of the list (of the --only selection)
    std::vector<TDecision> decisions;
    std::vector<std::string> groupsToCreate; // in the order a run would create them
    TBrake brake;                            // the brake over the whole list
    // With the group paths asked for: each group id with its path from the top group
    // ("All Users / Externos / ACME S.L.").
    std::vector<std::pair<std::string, std::string>> groupPaths;
};

} // namespace syncrun
