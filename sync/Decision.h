#pragma once

// The rules of a run for one employee, as pure functions: what a run does with one element of the
// VORLAN list, given the journal's answer, what BioStar 2 holds and the settings. The cycle applies
// these decisions; plan, explain and sync --only show or apply the same ones.
#include "Generics/DateTime.h"
#include "Generics/Json.h"
#include "sync/Brake.h"
#include "sync/EmployeeList.h"
#include "sync/EmployeeRecord.h"
#include "sync/Groups.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace syncrun {

// Longest group name the server accepts, in characters; longer names are cut the same way for
// lookup and creation.
inline constexpr size_t kMaxGroupNameLength = 48;

// What a run does for one employee. New kinds go at the end; names are stable texts.
enum class TAction : uint8_t {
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
    Disable,   // inactive worker (or orphan) whose user exists, with leaver-action "disable": disabled
    Orphan,    // a user of a company group whose id the list does not hold: only reported
};
inline constexpr TAction kActions[] = {TAction::Create,    TAction::Update,  TAction::Redate,
                                       TAction::Delete,    TAction::Absent,  TAction::Skip,
                                       TAction::Protected, TAction::Expire,  TAction::Unchanged,
                                       TAction::Held,      TAction::Disable, TAction::Orphan};

// "create", "update", "redate", "delete", "absent", "skip", "protected", "expire", "unchanged",
// "held", "disable", "orphan".
const char *ActionName(TAction action);

// The three values the sync keeps in a BioStar 2 user.
struct TUserFields {
    std::string name;
    std::string group; // the user group's name
    dt::TDateTime expiry = dt::Unset();
    bool disabled = false; // BioStar 2's "disabled" flag
    bool operator==(const TUserFields &) const = default;
};

// What the read of one user in BioStar 2 gave.
struct TUserRead {
    enum class TState : uint8_t {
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

// The same as a run keeps it for every employee: its texts in the run's store.
// A name or group that is what the run would write (the common case) is not kept a second time.
struct TUserSlot {
    int64_t expiry = dt::Unset().time_since_epoch().count();
    int32_t groupId = 0; // the id of the user's group; 0 when it has none that is a number
    TTextStore::TRef name = 0, group = 0, problem = 0;
    TUserRead::TState state = TUserRead::TState::NotRead;
    bool nameAsSent = false;  // the name is the employee's as the run sends it
    bool groupAsSent = false; // the group's name is the employee's company as the run sends it
    bool disabled = false;    // BioStar 2's "disabled" flag
};

// What becomes of the user of an inactive worker (leaver-action).
enum class TLeaverAction {
    Delete,  // "delete": the user goes
    Expire,  // "expire": the user, its cards and its history stay; its expiry ends the day before
    Disable, // "disable": the user, its cards and its credentials stay; it is disabled
};

// What becomes of an orphan's user (orphan-action): a user of a company group whose id the list
// does not hold.
enum class TOrphanAction {
    Report,  // "report": only reported; its access stays as it is
    Expire,  // "expire": as a leaver's with leaver-action "expire"
    Disable, // "disable": as a leaver's with leaver-action "disable"
    Delete,  // "delete": the user goes
};

// When this service first expired or disabled a user (the journal keeps it), so that
// leaver-delete-after-days can delete it that many days later, and a worker listed as active
// again is enabled again.
struct TLeaverMark {
    dt::TDateTime since = dt::Unset();
    TAction how = TAction::Disable; // Expire or Disable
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
    TOrphanAction orphanAction = TOrphanAction::Report;
    // leaver-delete-after-days: a user this service expired or disabled is deleted this many days
    // later; 0 = never.
    int32_t deleteAfterDays = 0;
    // When the run (or plan) started: the grace periods are counted to it.
    dt::TDateTime now = dt::Unset();
    // The expiry a leaver's user gets with leaver-action "expire": 23:59 of the day before the run.
    dt::TDateTime leaverExpiry = dt::Unset();
    bool writeUnchanged = true; // write-unchanged-users
    int32_t brakeCount = 50;    // delete-brake-count; 0 = off
    int32_t brakePercent = 10;  // delete-brake-percent; 0 = off
    int32_t brakeMin = 5;       // delete-brake-min
    // The users an operator let through once (brake release); only a cycle uses it.
    std::optional<TBrakeRelease> brakeRelease;
    int32_t pageSize = 500;  // bs2-page-size
    int32_t connections = 4; // bs2-connections

    // Companies whose names BioStar 2 would cut to another company's group name -> the group
    // name each was given instead (NameGroups).
    std::map<std::string, std::string> distinctGroups;
    // The group name of a company's users (before the cut to kMaxGroupNameLength).
    const std::string &GroupOf(const std::string &company) const {
        auto at = distinctGroups.find(company);
        return at == distinctGroups.end() ? company : at->second;
    }
    std::string_view GroupOf(std::string_view company) const {
        if (distinctGroups.empty())
            return company;
        auto at = distinctGroups.find(std::string(company));
        return at == distinctGroups.end() ? company : std::string_view(at->second);
    }

    static constexpr const char *kAdministratorUserId = "1";
    // Ids are kept and compared as ProtectedIdKey gives them.
    void Protect(const std::string &userId) { protectedIds.insert(ProtectedIdKey(userId)); }
    bool IsProtected(std::string_view userId) const {
        return protectedIds.count(ProtectedIdKey(std::string(userId))) > 0;
    }
    // A nif's letters may come in either case from VORLAN and from an operator: compared without it.
    static std::string ProtectedIdKey(const std::string &userId);
};

// 23:59 of the day before `now` (the machine's calendar), as every expiry is written: the date's
// wall-clock time taken as UTC.
dt::TDateTime LeaverExpiry(dt::TDateTime now);

// When a user marked so is deleted under leaver-delete-after-days; nothing when it never is.
std::optional<dt::TDateTime> GraceEnd(const TLeaverMark &mark, const TRunSettings &settings);

// What the decisions of one run (or plan) refer to: the list, the texts BioStar 2 answered, the
// settings and the brake. It outlives its decisions.
struct TRunBook {
    TEmployeeList list;
    TTextStore texts;
    TRunSettings settings;
    TBrake brake;
    // The ids of the orphans found, as BioStar 2 holds them; an orphan's decision indexes these.
    std::vector<TTextStore::TRef> orphanIds;
    // The journal's marks of users this service expired or disabled, by user id.
    std::map<std::string, TLeaverMark, std::less<>> marks;
    // Why the orphans could not be found this time; empty when they were (or were not looked for).
    std::string orphanProblem;
    // Whether the orphans found may be acted on: never while the list holds no usable employee.
    bool orphansActable = true;

    // The mark of a user id; nothing when it has none.
    std::optional<TLeaverMark> MarkOf(std::string_view userId) const;

    // A user read kept compactly, and back.
    // A user read kept compactly, and back; `index` is the employee's entry in the list, whose
    // values as sent the name and group are compared with.
    TUserSlot Keep(const TUserRead &read, std::optional<uint32_t> index = std::nullopt);
    TUserRead Read(const TUserSlot &slot, uint32_t index) const;

private:
    std::map<std::string, TTextStore::TRef, std::less<>> groupNames_; // each group name once
};

// The decision for one element of the list. Its texts are read from the run's book, which the
// decision refers to: a run of 50,000 employees keeps 50,000 of these, so each is small.
struct TDecision {
    uint32_t index = 0; // position in the list, from 0; of an orphan, in the book's orphanIds
    TAction action = TAction::Skip;
    // What a held loss of access would have been (Delete, Expire or Disable); Skip otherwise.
    TAction heldFrom = TAction::Skip;
    bool orphan = false;    // a user of a company group whose id the list does not hold
    bool enable = false;    // an active employee whose user this service disabled: enabled again
    bool graceOver = false; // a Delete of a user expired or disabled leaver-delete-after-days ago
    // An inactive worker whose record cannot be read in full: the leaver action applies all the
    // same, and the record stays out of the journal.
    bool incomplete = false;
    bool inJournal = false;  // the journal holds the record string
    bool sameValues = false; // BioStar 2 already holds After() (and the group is that one)
    int32_t listed = 1;      // elements of the list with this nif
    int32_t groupId = 0;     // the company group's id when it exists (active employees); 0 when not
    TUserSlot user;          // as read before the decision
    const TRunBook *book = nullptr;

    std::string Nif() const;
    std::string FullName() const;
    std::string Company() const;
    // The employee's record; nothing for an element that cannot be read.
    std::optional<emp::TEmployeeView> Employee() const;
    TUserRead User() const;
    // What BioStar 2 held, when read.
    std::optional<TUserFields> Before() const;
    // What the run writes (create, update, redate, expire; unchanged).
    std::optional<TUserFields> After() const;
    // One sentence, for people.
    std::string Reason() const;
    // For Skip: why the record cannot be handled, as ReadEmployee said; for an incomplete leaver,
    // why its record is incomplete.
    std::string Problem() const;
    // For Skip and incomplete: the element as the log names it.
    std::string Label() const;

    bool Inactive() const;
    // The journal's mark of the user, when it has one.
    std::optional<TLeaverMark> Mark() const;
    // Create, update or redate: the user's three values are written.
    bool WritesUser() const;
    // Expire or Disable: only the leaver's (or orphan's) expiry or flag is written.
    bool WritesLeaver() const { return action == TAction::Expire || action == TAction::Disable; }
    // What would be written is what BioStar 2 holds: an unchanged user, or a write of the same.
    bool NoChange() const {
        return (WritesUser() || WritesLeaver() || action == TAction::Unchanged) && sameValues;
    }
};

// The values the run writes for an employee, as BioStar 2 keeps them: the name cleaned and cut,
// the company's group name (GroupOf) cut, the expiry inside the years the server accepts.
TUserFields TargetFields(const emp::TEmployeeView &e, const TRunSettings &settings);

// The decision for the readable entry `index` of the book's list. `user` is what BioStar 2
// answered for the nif (NotRead for a protected one, which is never read); `groupId` the id of
// the employee's company group below the parent, 0 when the run has to create it. The journal's
// mark of the user comes from the book.
TDecision Decide(const TRunBook &book, uint32_t index, bool inJournal, const TUserSlot &user,
                 int32_t groupId = 0);

// The decision for the orphan `orphanIndex` of the book (its id in orphanIds), whose user is
// `user`: orphan-action says what is done, unless the book says the orphans may not be acted on.
TDecision DecideOrphan(const TRunBook &book, uint32_t orphanIndex, const TUserSlot &user);

// The company groups: the children of the parent group (E_user_group, as the run cuts it).
std::set<int32_t> CompanyGroups(const TGroupList &groups, const std::string &parentGroup);

// Whether a user of BioStar 2 is an orphan: in one of `companyGroups`, its id held by no
// element of the list, and neither the administrator nor a protected user. `listed` tells
// whether an element of the list, readable or not, holds the id, compared without regard to
// case (nifs may come in either): ListedKey of both.
bool IsOrphan(std::string_view userId, int32_t groupId, const std::set<int32_t> &companyGroups,
              const std::function<bool(const std::string &)> &listed, const TRunSettings &settings);
// The key ids are compared by.
std::string ListedKey(std::string_view id);

// The decision for an element that cannot be handled.
TDecision DecideSkip(const TRunBook &book, uint32_t index);

// The action a plan shows: "orphan" for every orphan, whatever is done with it; the action
// otherwise.
const char *ShownAction(const TDecision &d);
// For an orphan: what is done with it ("report", "expire", "disable", "delete", "held",
// "unchanged").
const char *OrphanActionName(const TDecision &d);

// Counts of a list of decisions, by action (orphans all under Orphan).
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
    std::shared_ptr<TRunBook> book; // what the decisions refer to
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
