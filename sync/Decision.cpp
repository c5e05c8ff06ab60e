#include "sync/Decision.h"

#include "Generics/StrUtils.h"
#include "bs2_api/BS2_API.h"

#include <chrono>

namespace syncrun {

namespace {

std::string MemberOf(const json::Value &element, const char *name) {
    if (!element.IsObject())
        return {};
    const json::Value *v = json::FindFirst(element, name);
    return v ? emp::CleanText(emp::MemberText(*v)) : std::string();
}

// Only the server's own answer tells that a user is missing: an active employee whose user could
// not be read is left for the next run rather than created over a user that may exist.
TDecision UnreadableUser(TDecision d, const TUserRead &user) {
    d.action = TAction::Skip;
    d.problem = "the user could not be read (" + user.problem + ")";
    d.label = emp::LogText(d.nif + " / " + d.fullName + " / " + d.company);
    d.reason = "Active employee whose user could not be read (" + user.problem +
               "): nothing is written; the next run tries again.";
    return d;
}

} // namespace

const char *ActionName(TAction action) {
    switch (action) {
    case TAction::Create:
        return "create";
    case TAction::Update:
        return "update";
    case TAction::Redate:
        return "redate";
    case TAction::Delete:
        return "delete";
    case TAction::Absent:
        return "absent";
    case TAction::Skip:
        return "skip";
    case TAction::Protected:
        return "protected";
    case TAction::Expire:
        return "expire";
    case TAction::Unchanged:
        return "unchanged";
    case TAction::Held:
        return "held";
    }
    return "?";
}

dt::TDateTime LeaverExpiry(dt::TDateTime now) {
    const dt::LocalTime today = dt::ToLocal(now);
    return dt::Make(today.year, static_cast<unsigned>(today.month), static_cast<unsigned>(today.day)) -
           std::chrono::minutes(1);
}

std::string TRunSettings::ProtectedIdKey(const std::string &userId) {
    return strutil::ToUpperUtf8(userId);
}

bool TDecision::WritesUser() const {
    return action == TAction::Create || action == TAction::Update || action == TAction::Redate;
}

TUserFields TargetFields(const emp::TEmployeeRecord &e, int32_t incDays) {
    TUserFields f;
    f.name = TDM_BS2API::NameAsSent(e.FullName());
    f.group = strutil::Utf8Left(e.GroupName(), kMaxGroupNameLength);
    f.expiry = TDM_BS2API::ExpiryAsSent(e.Expiry(incDays));
    return f;
}

TDecision Decide(size_t index, const emp::TEmployeeRecord &e, bool inJournal, const TUserRead &user,
                 const TRunSettings &settings, const std::string &groupId) {
    using S = TUserRead::TState;
    TDecision d;
    d.index = index;
    d.nif = e.nif;
    d.fullName = e.FullName();
    d.company = e.nameCompany;
    d.employee = e;
    d.inJournal = inJournal;
    d.user = user;
    if (user.state == S::Exists)
        d.before = user.fields;
    const std::string unreadable =
        user.state == S::Unknown ? " could not be read (" + user.problem + ")" : "";
    const char *const unchanged = " BioStar 2 holds what would be written, and write-unchanged-users is 0: "
                                  "nothing is written.";

    if (settings.IsProtected(e.nif)) {
        d.action = TAction::Protected;
        d.reason =
            e.nif == TRunSettings::kAdministratorUserId
                ? "User " + e.nif + " is the BioStar 2 administrator, which the sync never writes or deletes."
                : "User " + e.nif + " is protected (protected-users): the sync never writes or deletes it.";
        return d;
    }
    if (e.Inactive()) {
        if (user.state == S::Missing) {
            d.action = TAction::Absent;
            d.reason = settings.leaverAction == TLeaverAction::Expire
                           ? "Inactive worker without a user in BioStar 2: nothing to expire."
                           : "Inactive worker without a user in BioStar 2: nothing to delete.";
        } else if (settings.leaverAction == TLeaverAction::Expire) {
            // Only the expiry is written, and never moved later: an expired user stays expired.
            const dt::TDateTime target = TDM_BS2API::ExpiryAsSent(settings.leaverExpiry);
            d.after = d.before.value_or(TUserFields{});
            if (!d.before || d.before->expiry > target)
                d.after->expiry = target;
            d.sameValues = d.before && d.before->expiry == d.after->expiry;
            if (d.sameValues && !settings.writeUnchanged) {
                d.action = TAction::Unchanged;
                d.reason = "Inactive worker whose user has already expired." + std::string(unchanged);
            } else {
                d.action = TAction::Expire;
                d.reason = user.state == S::Unknown
                               ? "Inactive worker whose user" + unreadable +
                                     ": its expiry is set to the end of the day before (leaver-action "
                                     "\"expire\")."
                               : "Inactive worker (latest cut reason \"" + std::string(emp::InactiveReason) +
                                     "\") whose user exists: leaver-action is \"expire\", so the user, its "
                                     "cards and its history stay and its expiry is set to the end of the day "
                                     "before.";
            }
        } else {
            d.action = TAction::Delete;
            d.reason = user.state == S::Unknown
                           ? "Inactive worker whose user" + unreadable + ": its deletion is tried."
                           : "Inactive worker (latest cut reason \"" + std::string(emp::InactiveReason) +
                                 "\") whose user exists: the user is deleted.";
        }
        return d;
    }
    if (user.state == S::Unknown)
        return UnreadableUser(std::move(d), user);
    d.after = TargetFields(e, settings.incDays);
    d.after->group = strutil::Utf8Left(settings.GroupOf(e.GroupName()), kMaxGroupNameLength);
    d.groupId = groupId;
    if (user.state != S::Exists) {
        d.action = TAction::Create;
        d.reason = "Active employee without a user in BioStar 2: the user is created.";
        return d;
    }
    // The same group name below another parent is another group: the user moves.
    d.sameValues = *d.before == *d.after && !groupId.empty() && user.groupId == groupId;
    if (d.sameValues && !settings.writeUnchanged) {
        d.action = TAction::Unchanged;
        d.reason = std::string("Active employee whose user is up to date.") + unchanged;
    } else if (inJournal) {
        d.action = TAction::Redate;
        d.reason = "Active employee whose record is unchanged since the last run: the user is written again, "
                   "as every run does.";
    } else {
        d.action = TAction::Update;
        d.reason = "Active employee whose record is new or changed since the last run: the user is written.";
    }
    return d;
}

TDecision DecideSkip(size_t index, const json::Value &element, const std::string &problem) {
    TDecision d;
    d.index = index;
    d.action = TAction::Skip;
    d.nif = emp::ValidUtf8(ElementNif(element));
    d.fullName = MemberOf(element, "name") + " " + MemberOf(element, "firstSurname") + " " +
                 MemberOf(element, "secondSurname");
    d.company = MemberOf(element, "nameCompany");
    d.problem = problem;
    d.label = DescribeElement(element);
    d.reason = "The record cannot be handled: " + problem + ".";
    return d;
}

std::string DescribeElement(const json::Value &element) {
    if (!element.IsObject())
        return "?";
    return emp::LogText(MemberOf(element, "nif") + " / " + MemberOf(element, "name") + " " +
                        MemberOf(element, "firstSurname") + " " + MemberOf(element, "secondSurname") + " / " +
                        MemberOf(element, "nameCompany"));
}

std::string ElementNif(const json::Value &element) {
    const json::Value *v = element.IsObject() ? json::FindFirst(element, "nif") : nullptr;
    return v ? emp::MemberText(*v) : std::string();
}

TActionCounts CountActions(const std::vector<TDecision> &decisions) {
    TActionCounts c;
    for (const auto &d : decisions)
        ++c[d.action];
    return c;
}

} // namespace syncrun
