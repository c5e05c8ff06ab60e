#include "sync/Decision.h"

#include "Generics/StrUtils.h"
#include "bs2_api/BS2_API.h"

namespace syncrun {

namespace {

std::string MemberOf(const json::Value &element, const char *name) {
    if (!element.IsObject())
        return {};
    const json::Value *v = json::FindFirst(element, name);
    return v ? emp::MemberText(*v) : std::string();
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
    }
    return "?";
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
                 const TRunSettings &settings) {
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

    if (settings.IsProtected(e.nif)) {
        d.action = TAction::Protected;
        d.reason =
            e.nif == TRunSettings::kAdministratorUserId
                ? "User " + e.nif + " is the BioStar 2 administrator, which the sync never writes or deletes."
                : "User " + e.nif + " is protected: the sync never writes or deletes it.";
        return d;
    }
    if (e.Inactive()) {
        if (user.state == S::Missing) {
            d.action = TAction::Absent;
            d.reason = "Inactive worker without a user in BioStar 2: nothing to delete.";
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
    if (user.state != S::Exists) {
        d.action = TAction::Create;
        d.reason = "Active employee without a user in BioStar 2: the user is created.";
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
    d.nif = ElementNif(element);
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
    return MemberOf(element, "nif");
}

TActionCounts CountActions(const std::vector<TDecision> &decisions) {
    TActionCounts c;
    for (const auto &d : decisions)
        ++c[d.action];
    return c;
}

} // namespace syncrun
