#pragma once

// The deletion brake: an upstream mistake that marks many workers inactive at once must not take
// their access away in one run. A run counts the losses of access it would cause (deletions,
// expirations with leaver-action "expire", disablings with "disable", and the same for orphans
// with orphan-action) before it makes any; when they exceed
// delete-brake-count, or exceed delete-brake-percent of the list and number at least
// delete-brake-min, nobody loses access and the rest of the run goes on. "brake release" approves
// the users the last run held, by nif, for the next cycle only.
#include "Generics/DateTime.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace syncrun {

struct TRunSettings;
struct TDecision;
enum class TAction : uint8_t;

// What the losses of access of a run are: all of one kind, or of several.
enum class TLossKind : uint8_t { Delete, Expire, Disable, Mixed };
// "delete", "expire", "disable", "mixed"; and back (an unknown text is Delete).
const char *LossKindName(TLossKind kind);
TLossKind LossKindOf(const std::string &name);
// The kind of the losses of these actions (Delete, Expire, Disable); `none` when there are none.
TLossKind LossKindOf(const std::vector<TAction> &losses, TLossKind none);

// The brake file of a data folder: the nifs an operator released.
inline constexpr const char *kBrakeReleaseFileName = "brake-release.json";

// A user whose loss of access the brake held, as the run met it.
struct THeldUser {
    std::string nif;
    std::string name;
    std::string company;
    bool operator==(const THeldUser &) const = default;
};

struct TBrake {
    int32_t deletions = 0;    // losses of access the list asks for (whole list, protected users aside)
    int32_t employees = 0;    // elements of the whole list
    int32_t countLimit = 0;   // delete-brake-count; 0 = off
    int32_t percentLimit = 0; // delete-brake-percent; 0 = off
    int32_t minimum = 0;      // delete-brake-min: the share limit holds from this many on
    TLossKind kind = TLossKind::Delete; // deletions, expirations, disablings, or of several kinds
    std::optional<int32_t> released;    // nifs of a release the run found
    int32_t unreleased = 0;             // losses whose nif that release does not name (all without one)
    bool exceeded = false;              // the losses exceed the limit
    bool held = false;                  // so nobody loses access (exceeded, and not all released)
    std::vector<THeldUser> users;       // those held, in list order, as far as the run handled them

    // The most losses a run makes unheld: the smaller of delete-brake-count and the share limit
    // (delete-brake-percent of the list, but never below delete-brake-min - 1); -1 when both
    // are off.
    int32_t Limit() const;
    // "deletions", "expirations", "disablings" or "losses of access".
    const char *Noun() const;
};

// The brake for the losses of access `losses` (their nifs) out of a list of `employees`, with the
// run's limits and release: held when they exceed the limit, unless the release names every
// one of them beyond what the limit lets through.
TBrake EvaluateBrake(const std::vector<std::string> &losses, int32_t employees, const TRunSettings &settings,
                     TLossKind kind);

// Whether a decision takes a user's access away: a deletion, or an expiry that ends it now.
bool RemovesAccess(const TDecision &decision);

// Turns a loss of access, or every one, into a held one when the brake holds.
void HoldDeletion(TDecision &decision, const TBrake &brake);
void HoldDeletions(std::vector<TDecision> &decisions, const TBrake &brake);
// Why a held loss of access (what `heldFrom` was: Delete, Expire or Disable) is held, for people:
// "its deletion is held by the brake (...)."
std::string HeldReason(const TBrake &brake, TAction heldFrom);

// The rule, with the limits in force: "Deletion brake: a run deletes nobody (and expires nobody)
// when its deletions number more than delete-brake-count (50), or more than delete-brake-percent
// (10 %) of the list and at least delete-brake-min (5)".
std::string BrakeRuleText(int32_t count, int32_t percent, int32_t minimum);

// What the brake did, for people: "12 deletions held (limit 4: delete-brake-count 50,
// delete-brake-percent 10% of 40 employees, delete-brake-min 5)", or "12 deletions released
// (...; released for 12)" when a release lets them through.
std::string BrakeText(const TBrake &brake);
// The one line a run logs when a limit is exceeded: "BRAKE: " and the text.
std::string BrakeLine(const TBrake &brake);

// A release an operator stored: the nifs approved, and when.
struct TBrakeRelease {
    std::set<std::string> nifs;
    std::optional<dt::TDateTime> released;
};

// The release stored in `folder` (ending in a separator); nothing when there is none. AppError
// naming the file when it cannot be read or names no users (a release by number, as earlier
// versions stored it, is refused so: it would let any wave of that size through).
std::optional<TBrakeRelease> ReadBrakeRelease(const std::string &folder);
// Stores a release of these users, atomically. AppError naming the file on failure.
void StoreBrakeRelease(const std::string &folder, const std::vector<THeldUser> &users, dt::TDateTime now);
// Removes the release; false when there was none. AppError naming the file when it stays.
bool ClearBrakeRelease(const std::string &folder);

// Withdraws the release of a data folder before a cycle uses it.
enum class TWithdrawal {
    Withdrawn,
    NoneWaiting,
    CycleRunning, // a cycle in progress took it, or may take it, already: nothing withdrawn
};
TWithdrawal WithdrawBrakeRelease(const std::string &folder);
// "Withdrawn: ...", or why nothing was withdrawn, for people.
std::string WithdrawalText(TWithdrawal result);

// The question a release asks, with the users listed before it: "Release the 12 deletions held?
// The next refresh cycle, at 2025-03-10 12:00, deletes these users." (`nextRun` as the caller shows
// times; empty when none is scheduled).
std::string ReleaseQuestion(const TBrake &brake, const std::string &nextRun);
// What a stored release does: "Released: the next refresh cycle (at ...) makes these 12 deletions
// unless the list asks for others; BS2_VORLAN brake cancel withdraws the release before it runs."
std::string ReleasedText(const TBrake &brake, const std::string &nextRun);

} // namespace syncrun
