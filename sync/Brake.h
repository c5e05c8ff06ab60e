#pragma once

// The deletion brake: an upstream mistake that marks many workers inactive at once must not delete
// their users in one run. A run counts the deletions it would make before it deletes anything;
// when the count exceeds delete-brake-count or delete-brake-percent of the list, nobody is deleted
// and the rest of the run goes on. "brake release" lets the next cycle make up to the number held,
// once.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace syncrun {

struct TRunSettings;
struct TDecision;

// The brake file of a data folder: the number of deletions an operator released.
inline constexpr const char *kBrakeReleaseFileName = "brake-release.json";

struct TBrake {
    int32_t deletions = 0;           // deletions the list asks for (whole list, protected users aside)
    int32_t employees = 0;           // elements of the whole list
    int32_t countLimit = 0;          // delete-brake-count; 0 = off
    int32_t percentLimit = 0;        // delete-brake-percent; 0 = off
    std::optional<int32_t> released; // a release the run found
    bool exceeded = false;           // the count exceeds a limit
    bool held = false;               // so nobody is deleted (exceeded, and not released for as many)

    // The deletions allowed: the smaller limit in force; -1 when both are off.
    int32_t Limit() const;
};

// The brake for `deletions` out of a list of `employees`, with the run's limits and release.
TBrake EvaluateBrake(int32_t deletions, int32_t employees, const TRunSettings &settings);

// Turns a deletion, or every deletion, into a held one when the brake holds.
void HoldDeletion(TDecision &decision, const TBrake &brake);
void HoldDeletions(std::vector<TDecision> &decisions, const TBrake &brake);
// Why a held deletion is held, for people.
std::string HeldReason(const TBrake &brake);

// What the brake did, for people: "12 deletions held (limit 4: delete-brake-count 50,
// delete-brake-percent 10% of 40 employees)", or "12 deletions released (...)" when a release lets
// them through.
std::string BrakeText(const TBrake &brake);
// The one line a run logs when a limit is exceeded: "BRAKE: " and the text.
std::string BrakeLine(const TBrake &brake);

// The release stored in `folder` (ending in a separator); nothing when there is none. AppError
// naming the file when it cannot be read or holds no release.
std::optional<int32_t> ReadBrakeRelease(const std::string &folder);
// Stores a release of `deletions`, atomically. AppError naming the file on failure.
void StoreBrakeRelease(const std::string &folder, int32_t deletions);
// Removes the release; AppError naming the file when it stays.
void ClearBrakeRelease(const std::string &folder);

} // namespace syncrun
