/*
 * Weighs the losses of access a run would cause against the configured limits, and manages the
 * release with which an operator lets held ones through. EvaluateBrake computes the verdict from
 * the losses, the list size and the release; HoldDeletion then applies it to single decisions, so
 * the verdict must exist before any decision is carried out. The release lives in a file of the
 * data folder: StoreBrakeRelease writes it, ReadBrakeRelease loads it, and ClearBrakeRelease or
 * WithdrawBrakeRelease removes it. The remaining functions word the verdict and the release for
 * logs and operators.
 */
#include "sync/Brake.h"

#include "Generics/AppError.h"
#include "Generics/Json.h"
#include "Generics/PrivateFile.h"
#include "Generics/RunLock.h"
#include "sync/Decision.h"
#include "sync/LastVorlanQuery.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

namespace syncrun {

namespace {

// The name is appended directly, so the folder has to end in a separator.
std::string FileOf(const std::string &folder) {
    return folder + kBrakeReleaseFileName;
}

std::string LimitsText(const TBrake &b) {
    std::string text = "limit " + std::to_string(b.Limit()) + ": delete-brake-count ";
    text += b.countLimit > 0 ? std::to_string(b.countLimit) : std::string("off");
    text += ", delete-brake-percent ";
    text += b.percentLimit > 0 ? std::to_string(b.percentLimit) + "% of " + std::to_string(b.employees) +
                                     " employees, delete-brake-min " + std::to_string(b.minimum)
                               : std::string("off");
    return text;
}

} // namespace

// Works out both limits and takes the stricter. With 40 employees, 10 percent and a minimum of 5,
// the share is max(4, 4) = 4; a list of 20 gives max(2, 4) = 4 as well, so four losses pass and a
// fifth exceeds. A count limit of 50 beside a share of 100 gives 50.
int32_t TBrake::Limit() const {
    // -1 stands for "no limit", because 0 is a real limit: it makes a single loss exceed.
    int64_t limit = -1;
    if (countLimit > 0)
        limit = countLimit;
    if (percentLimit > 0) {
        // A share of a short list rounds to nothing: below the minimum the share does not hold.
        const int64_t share =
            std::max<int64_t>(static_cast<int64_t>(employees) * percentLimit / 100, int64_t{minimum} - 1);
        limit = limit < 0 ? share : std::min(limit, share);
    }
    return static_cast<int32_t>(limit);
}

const char *TBrake::Noun() const {
    switch (kind) {
    case TLossKind::Expire:
        return "expirations";
    case TLossKind::Disable:
        return "disablings";
    case TLossKind::Mixed:
        return "losses of access";
    case TLossKind::Delete:
        break;
    }
    return "deletions";
}

const char *LossKindName(TLossKind kind) {
    switch (kind) {
    case TLossKind::Expire:
        return "expire";
    case TLossKind::Disable:
        return "disable";
    case TLossKind::Mixed:
        return "mixed";
    case TLossKind::Delete:
        break;
    }
    return "delete";
}

// Delete is left out of the loop because it is the fallback anyway. The fallback also means that a
// misspelt name cannot be told from "delete".
TLossKind LossKindOf(const std::string &name) {
    for (TLossKind k : {TLossKind::Expire, TLossKind::Disable, TLossKind::Mixed})
        if (name == LossKindName(k))
            return k;
    return TLossKind::Delete;
}

// Compares each loss with the first one; a single difference makes the whole run Mixed. Actions
// other than Expire and Disable count as deletions, so the caller passes losses of access and
// nothing else.
TLossKind LossKindOf(const std::vector<TAction> &losses, TLossKind none) {
    auto kindOf = [](TAction a) {
        return a == TAction::Expire    ? TLossKind::Expire
               : a == TAction::Disable ? TLossKind::Disable
                                       : TLossKind::Delete;
    };
    if (losses.empty())
        return none;
    const TLossKind first = kindOf(losses.front());
    for (TAction a : losses)
        if (kindOf(a) != first)
            return TLossKind::Mixed;
    return first;
}

TBrake EvaluateBrake(const std::vector<std::string> &losses, int32_t employees, const TRunSettings &settings,
                     TLossKind kind) {
    TBrake b;
    b.deletions = static_cast<int32_t>(losses.size());
    b.employees = employees;
    b.countLimit = settings.brakeCount;
    b.percentLimit = settings.brakePercent;
    b.minimum = settings.brakeMin;
    b.kind = kind;
    const auto &release = settings.brakeRelease;
    // Counts the nifs the release names, whether or not they are among this run's losses.
    if (release)
        b.released = static_cast<int32_t>(release->nifs.size());
    b.unreleased =
        static_cast<int32_t>(std::count_if(losses.begin(), losses.end(), [&](const std::string &nif) {
            return !release || !release->nifs.contains(nif);
        }));
    // With a limit of 4 and a release for 12 users, a run losing just those 12 has none unreleased
    // and goes ahead. At 16 losses, 4 are unreleased, which the limit still allows; at 17, 5 are
    // unreleased and all 17 are held.
    const int32_t limit = b.Limit();
    // The test for a negative limit comes first, since any number of losses is greater than -1.
    b.exceeded = limit >= 0 && b.deletions > limit;
    // The users approved go; a wave beyond them is weighed as any wave, and holds them all again.
    b.held = b.exceeded && b.unreleased > limit;
    return b;
}

// Held counts as a loss too, so the answer for a decision stays the same after HoldDeletion has
// changed it.
bool RemovesAccess(const TDecision &d) {
    switch (d.action) {
    case TAction::Delete:
    case TAction::Held:
        return true;
    case TAction::Expire:
    case TAction::Disable:
        return !d.sameValues; // an expiry already ended, a user already disabled: nothing taken away
    default:
        return false;
    }
}

// Decisions that take nothing away pass through even while the brake holds. A decision already
// held is left alone, so a second call does not overwrite `heldFrom`.
void HoldDeletion(TDecision &d, const TBrake &brake) {
    if (!brake.held ||
        (d.action != TAction::Delete && d.action != TAction::Expire && d.action != TAction::Disable) ||
        !RemovesAccess(d))
        return;
    // Saved before the action is overwritten, as HeldReason needs to know what the loss was.
    d.heldFrom = d.action;
    d.action = TAction::Held;
}

// The word for this user's loss comes from `heldFrom`, while the count and its noun describe the
// whole run, so an expiry can be reported within "12 losses of access".
std::string HeldReason(const TBrake &brake, TAction heldFrom) {
    const char *what = heldFrom == TAction::Expire    ? "expiry"
                       : heldFrom == TAction::Disable ? "disabling"
                                                      : "deletion";
    return std::string("its ") + what + " is held by the brake (" + std::to_string(brake.deletions) + " " +
           brake.Noun() + ", " + LimitsText(brake) + ").";
}

void HoldDeletions(std::vector<TDecision> &decisions, const TBrake &brake) {
    for (auto &d : decisions)
        HoldDeletion(d, brake);
}

std::string BrakeRuleText(int32_t count, int32_t percent, int32_t minimum) {
    std::string text = "Deletion brake: a run deletes nobody (and expires nobody) when its deletions number ";
    // A limit of 0 or less is still printed with its number, followed by ", off", so the reader
    // sees the setting as well as its effect.
    auto off = [](int32_t v) { return v > 0 ? std::string() : std::string(", off"); };
    text += "more than delete-brake-count (" + std::to_string(count) + off(count) + "), or more than " +
            "delete-brake-percent (" + std::to_string(percent) + " %" + off(percent) +
            ") of the list and at least delete-brake-min (" + std::to_string(minimum) + ")";
    return text;
}

// Whatever is not held reads "released", so the text suits a brake whose limit was exceeded. For
// 17 losses with 12 of them released it ends in "; released for 12, not for 5 of them)".
std::string BrakeText(const TBrake &b) {
    std::string text = std::to_string(b.deletions) + " " + b.Noun() + " " + (b.held ? "held" : "released") +
                       " (" + LimitsText(b);
    if (b.released) {
        text += "; released for " + std::to_string(*b.released);
        if (b.held && b.unreleased > 0)
            text += ", not for " + std::to_string(b.unreleased) + " of them";
    }
    return text + ")";
}

std::string BrakeLine(const TBrake &b) {
    return "BRAKE: " + BrakeText(b);
}

// A missing file is the normal case and gives nothing, whereas a file that is present but
// malformed throws, so a damaged release is not mistaken for none. An empty array is accepted and
// releases nobody.
std::optional<TBrakeRelease> ReadBrakeRelease(const std::string &folder) {
    const std::string file = FileOf(folder);
    bool found = false;
    const std::string text = privatefile::ReadAll(file, found);
    if (!found)
        return std::nullopt;
    auto doc = json::Parse(text);
    const json::Value *nifs = doc && doc->IsObject() ? json::FindFirst(*doc, "nifs") : nullptr;
    if (!nifs || !nifs->IsArray()) {
        if (doc && doc->IsObject() && json::FindFirst(*doc, "deletions"))
            throw AppError(file + ": a release by number, which names nobody; release the held users again");
        throw AppError(file + ": no users released");
    }
    TBrakeRelease release;
    for (const auto &n : nifs->GetArray()) {
        if (!n.IsString())
            throw AppError(file + ": a released nif that is not a text");
        // The set drops duplicates, so the size that EvaluateBrake reports counts distinct nifs.
        release.nifs.insert(std::string(n.GetString(), n.GetStringLength()));
    }
    // The time is optional: without it the release still holds.
    if (const json::Value *when = json::FindFirst(*doc, "released"); when && when->IsString())
        release.released = dt::TryParseIso8601(std::string_view(when->GetString(), when->GetStringLength()));
    return release;
}

// Writes just the given users and does not merge them with an earlier release. The nifs are stored
// rather than their number, so that the approval covers these people and not another wave of the
// same size.
void StoreBrakeRelease(const std::string &folder, const std::vector<THeldUser> &users, dt::TDateTime now) {
    rapidjson::StringBuffer sb;
    json::Writer w(sb);
    w.StartObject();
    json::WriteKey(w, "released");
    json::WriteString(w, dt::FormatIsoUtc(now));
    json::WriteKey(w, "nifs");
    w.StartArray();
    for (const auto &u : users)
        json::WriteString(w, u.nif);
    w.EndArray();
    w.EndObject();
    privatefile::WriteAtomically(FileOf(folder), std::string(sb.GetString(), sb.GetSize()) + "\n");
}

bool ClearBrakeRelease(const std::string &folder) {
    const std::string file = FileOf(folder);
    std::error_code ec;
    // With an error code, remove() returns false and sets no error for a file that does not exist,
    // so just a real failure throws below. The char8_t cast makes the path be read as UTF-8
    // whatever the system's code page.
    const bool removed =
        std::filesystem::remove(std::filesystem::path(reinterpret_cast<const char8_t *>(file.c_str())), ec);
    if (ec)
        throw AppError("Cannot remove " + file + ": " + ec.message());
    return removed;
}

TWithdrawal WithdrawBrakeRelease(const std::string &folder) {
    // A cycle takes the release as it starts, under the lock every cycle holds.
    TRunLock lock(folder + TdmLastVorlanQuery::FileName + ".lock");
    // The lock is tried before the file is touched: removing the release while a cycle runs could
    // report a withdrawal although that cycle is already making the deletions.
    if (!lock.TryAcquire())
        return TWithdrawal::CycleRunning;
    return ClearBrakeRelease(folder) ? TWithdrawal::Withdrawn : TWithdrawal::NoneWaiting;
}

std::string WithdrawalText(TWithdrawal result) {
    switch (result) {
    case TWithdrawal::Withdrawn:
        return "Withdrawn: the next refresh cycle holds the deletions again.";
    case TWithdrawal::NoneWaiting:
        return "No release is waiting; nothing to withdraw.";
    case TWithdrawal::CycleRunning:
        break;
    }
    // Stands after the switch so that CycleRunning and any value outside the enumeration both get
    // the answer that promises nothing.
    return "A refresh cycle is in progress and may be making the released deletions; nothing was withdrawn.";
}

namespace {

// The comma after the time closes the inserted phrase, so callers continue with a space and a verb
// in both forms.
std::string NextCycleText(const std::string &nextRun) {
    return nextRun.empty() ? std::string("The next refresh cycle")
                           : "The next refresh cycle, at " + nextRun + ",";
}

} // namespace

std::string ReleaseQuestion(const TBrake &brake, const std::string &nextRun) {
    // Counts the users listed, not `deletions`: the list holds those the run handled, and these
    // are the ones the question is about.
    const std::string n = std::to_string(brake.users.size());
    return "Release the " + n + " " + brake.Noun() + " held? " + NextCycleText(nextRun) + " " +
           (brake.kind == TLossKind::Expire    ? "ends the validity of"
            : brake.kind == TLossKind::Disable ? "disables"
            : brake.kind == TLossKind::Mixed   ? "takes the access of"
                                               : "deletes") +
           " these " + n + " users.";
}

std::string ReleasedText(const TBrake &brake, const std::string &nextRun) {
    std::string next = NextCycleText(nextRun);
    // The phrase starts a sentence in ReleaseQuestion but follows a colon here, hence the small
    // letter. It is never empty, so the first character exists; the cast is needed because tolower
    // is undefined for negative char values.
    next[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(next[0])));
    return "Released: " + next + " makes these " + std::to_string(brake.users.size()) + " " + brake.Noun() +
           " (a wave of others is held again); BS2_VORLAN brake cancel withdraws the release before it runs.";
}

} // namespace syncrun
