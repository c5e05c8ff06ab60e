#pragma once

// The rules of a run for one employee, as pure functions: what a run does with one element of the
// VORLAN list, given the journal's answer, what BioStar 2 holds and the settings. The cycle applies
// these decisions; plan, explain and sync --only show or apply the same ones.
#include "Generics/DateTime.h"
#include "Generics/Json.h"
#include "sync/EmployeeRecord.h"

#include <cstddef>
#include <cstdint>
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
};
inline constexpr TAction kActions[] = {TAction::Create, TAction::Update, TAction::Redate,   TAction::Delete,
                                       TAction::Absent, TAction::Skip,   TAction::Protected};

// "create", "update", "redate", "delete", "absent", "skip", "protected".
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

// The settings a decision depends on, read once per run.
struct TRunSettings {
    int32_t incDays = 0; // E_inc_cut_date
    // Users the sync never writes or deletes; BioStar 2's own administrator always among them.
    std::set<std::string> protectedIds{kAdministratorUserId};

    static constexpr const char *kAdministratorUserId = "1";
    bool IsProtected(const std::string &userId) const { return protectedIds.count(userId) > 0; }
};

// The decision for one element of the list.
struct TDecision {
    size_t index = 0; // position in the list, from 0
    TAction action = TAction::Skip;
    std::string nif;
    std::string fullName;
    std::string company;
    std::string reason;  // one sentence, for people
    std::string problem; // for Skip: why the record cannot be handled, as ReadEmployee said
    std::string label;   // for Skip: the element as the log names it (nif / full name / company)
    std::optional<emp::TEmployeeRecord> employee; // absent for a record that cannot be read
    bool inJournal = false;                       // the journal holds the record string
    TUserRead user;                               // as read before the decision
    std::optional<TUserFields> before;            // what BioStar 2 held, when read
    std::optional<TUserFields> after;             // what the run writes (create, update, redate)
    int32_t listed = 1;                           // elements of the list with this nif

    bool Inactive() const { return employee && employee->Inactive(); }
    // Create, update or redate: the user's three values are written.
    bool WritesUser() const;
    // A write whose values BioStar 2 already holds.
    bool NoChange() const { return WritesUser() && before && after && *before == *after; }
};

// The values the run writes for an employee, as BioStar 2 keeps them: the name cleaned and cut,
// the group name cut, the expiry inside the years the server accepts.
TUserFields TargetFields(const emp::TEmployeeRecord &e, int32_t incDays);

// The decision for a readable employee. `user` is what BioStar 2 answered for the nif (NotRead
// for a protected one, which is never read).
TDecision Decide(size_t index, const emp::TEmployeeRecord &e, bool inJournal, const TUserRead &user,
                 const TRunSettings &settings);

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
    // With the group paths asked for: each group id with its path from the top group
    // ("All Users / Externos / ACME S.L.").
    std::vector<std::pair<std::string, std::string>> groupPaths;
};

} // namespace syncrun
