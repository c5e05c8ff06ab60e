#include "sync/Decision.h"

#include "Generics/StrUtils.h"
#include "bs2_api/BS2_API.h"

#include <chrono>

namespace syncrun {

namespace {

using S = TUserRead::TState;

dt::TDateTime FromMs(int64_t ms) {
    return dt::TDateTime(std::chrono::milliseconds(ms));
}

const char *const kUnchanged = " BioStar 2 holds what would be written, and write-unchanged-users is 0: "
                               "nothing is written.";

// The expiry a leaver's user gets with leaver-action "expire": never moved later.
TUserFields ExpiredFields(const std::optional<TUserFields> &before, const TRunSettings &settings) {
    const dt::TDateTime target = TDM_BS2API::ExpiryAsSent(settings.leaverExpiry);
    TUserFields after = before.value_or(TUserFields{});
    if (!before || before->expiry > target)
        after.expiry = target;
    return after;
}

std::string_view Text(const TRunBook &book, TTextStore::TRef ref) {
    return book.texts.View(ref);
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

TUserSlot TRunBook::Keep(const TUserRead &read, std::optional<uint32_t> index) {
    TUserSlot slot;
    slot.state = read.state;
    if (read.state == S::Exists && index && list.Entry(*index).HasRecord()) {
        const TUserFields target = TargetFields(list.View(*index), settings);
        slot.nameAsSent = read.fields.name == target.name;
        slot.groupAsSent = read.fields.group == target.group;
    }
    if (!slot.nameAsSent)
        slot.name = texts.Add(read.fields.name);
    if (!slot.groupAsSent && !read.fields.group.empty()) {
        auto it = groupNames_.find(read.fields.group);
        if (it == groupNames_.end())
            it = groupNames_.emplace(read.fields.group, texts.Add(read.fields.group)).first;
        slot.group = it->second;
    }
    slot.expiry = read.fields.expiry.time_since_epoch().count();
    slot.groupId = strutil::TryParseInt32(read.groupId).value_or(0);
    slot.problem = texts.Add(read.problem);
    return slot;
}

TUserRead TRunBook::Read(const TUserSlot &slot, uint32_t index) const {
    TUserRead read;
    read.state = slot.state;
    if (slot.nameAsSent || slot.groupAsSent) {
        const TUserFields target = TargetFields(list.View(index), settings);
        read.fields.name = slot.nameAsSent ? target.name : std::string(texts.View(slot.name));
        read.fields.group = slot.groupAsSent ? target.group : std::string(texts.View(slot.group));
    } else {
        read.fields.name = std::string(texts.View(slot.name));
        read.fields.group = std::string(texts.View(slot.group));
    }
    read.fields.expiry = FromMs(slot.expiry);
    if (slot.state == S::Exists)
        read.groupId = std::to_string(slot.groupId);
    read.problem = std::string(texts.View(slot.problem));
    return read;
}

std::string TRunSettings::ProtectedIdKey(const std::string &userId) {
    return strutil::ToUpperUtf8(userId);
}

bool TDecision::WritesUser() const {
    return action == TAction::Create || action == TAction::Update || action == TAction::Redate;
}

std::optional<emp::TEmployeeView> TDecision::Employee() const {
    if (!book || !book->list.Entry(index).HasRecord())
        return std::nullopt;
    return book->list.View(index);
}

bool TDecision::Inactive() const {
    const auto e = Employee();
    return e && e->Inactive();
}

std::string TDecision::Nif() const {
    if (!book)
        return {};
    if (const auto e = Employee())
        return std::string(e->nif);
    return emp::ValidUtf8(book->list.Nif(index));
}

std::string TDecision::FullName() const {
    return book ? book->list.CleanFullName(index) : std::string();
}

std::string TDecision::Company() const {
    if (!book)
        return {};
    if (const auto e = Employee())
        return std::string(e->nameCompany);
    return book->list.CleanCompany(index);
}

TUserRead TDecision::User() const {
    if (!book)
        return {};
    return book->Read(user, index);
}

std::optional<TUserFields> TDecision::Before() const {
    if (!book || user.state != S::Exists)
        return std::nullopt;
    return book->Read(user, index).fields;
}

std::optional<TUserFields> TDecision::After() const {
    const auto e = Employee();
    if (!e || action == TAction::Protected)
        return std::nullopt;
    const TRunSettings &settings = book->settings;
    if (e->Inactive()) {
        if (action == TAction::Expire || action == TAction::Unchanged)
            return ExpiredFields(Before(), settings);
        return std::nullopt;
    }
    if (user.state == S::Unknown)
        return std::nullopt;
    return TargetFields(*e, settings);
}

std::string TDecision::Problem() const {
    if (!book)
        return {};
    const TListEntry &entry = book->list.Entry(index);
    if (entry.kind != TListEntry::TKind::Readable)
        return std::string(book->list.Text(entry.problem));
    if (action == TAction::Skip)
        return "the user could not be read (" + std::string(Text(*book, user.problem)) + ")";
    return {};
}

std::string TDecision::Label() const {
    if (!book)
        return {};
    if (book->list.Entry(index).kind != TListEntry::TKind::Readable)
        return book->list.Label(index);
    if (action == TAction::Skip)
        return emp::LogText(Nif() + " / " + FullName() + " / " + Company());
    return {};
}

std::string TDecision::Reason() const {
    const auto e = Employee();
    if (!e)
        return "The record cannot be handled: " + Problem() + ".";
    const TRunSettings &settings = book->settings;
    const std::string problem(Text(*book, user.problem));
    const std::string unreadable = user.state == S::Unknown ? " could not be read (" + problem + ")" : "";
    const std::string nif(e->nif);
    std::string r;
    switch (action) {
    case TAction::Protected:
        r = nif == TRunSettings::kAdministratorUserId
                ? "User " + nif + " is the BioStar 2 administrator, which the sync never writes or deletes."
                : "User " + nif + " is protected (protected-users): the sync never writes or deletes it.";
        break;
    case TAction::Absent:
        r = settings.leaverAction == TLeaverAction::Expire
                ? "Inactive worker without a user in BioStar 2: nothing to expire."
                : "Inactive worker without a user in BioStar 2: nothing to delete.";
        break;
    case TAction::Expire:
        r = user.state == S::Unknown
                ? "Inactive worker whose user" + unreadable +
                      ": its expiry is set to the end of the day before (leaver-action \"expire\")."
                : "Inactive worker (latest cut reason \"" + std::string(emp::InactiveReason) +
                      "\") whose user exists: leaver-action is \"expire\", so the user, its cards and its "
                      "history stay and its expiry is set to the end of the day before.";
        break;
    case TAction::Delete:
        r = user.state == S::Unknown
                ? "Inactive worker whose user" + unreadable + ": its deletion is tried."
                : "Inactive worker (latest cut reason \"" + std::string(emp::InactiveReason) +
                      "\") whose user exists: the user is deleted.";
        break;
    case TAction::Held:
        r = HeldReason(book->brake);
        break;
    case TAction::Unchanged:
        r = (e->Inactive() ? std::string("Inactive worker whose user has already expired.")
                           : std::string("Active employee whose user is up to date.")) +
            kUnchanged;
        break;
    case TAction::Skip:
        r = "Active employee whose user could not be read (" + problem +
            "): nothing is written; the next run tries again.";
        break;
    case TAction::Create:
        r = "Active employee without a user in BioStar 2: the user is created.";
        break;
    case TAction::Redate:
        r = "Active employee whose record is unchanged since the last run: the user is written again, as "
            "every run does.";
        break;
    case TAction::Update:
        r = "Active employee whose record is new or changed since the last run: the user is written.";
        break;
    }
    if (listed > 1)
        r += " Listed " + std::to_string(listed) +
             " times: the entry with the latest cut date is the one handled.";
    return r;
}

TUserFields TargetFields(const emp::TEmployeeView &e, const TRunSettings &settings) {
    TUserFields f;
    f.name = TDM_BS2API::NameAsSent(e.FullName());
    f.group = strutil::Utf8Left(std::string(settings.GroupOf(e.GroupName())), kMaxGroupNameLength);
    f.expiry = TDM_BS2API::ExpiryAsSent(e.Expiry(settings.incDays));
    return f;
}

TDecision Decide(const TRunBook &book, uint32_t index, bool inJournal, const TUserSlot &user,
                 int32_t groupId) {
    const TRunSettings &settings = book.settings;
    const TListEntry &entry = book.list.Entry(index);
    const emp::TEmployeeView e = book.list.View(index);
    TDecision d;
    d.book = &book;
    d.index = index;
    d.incomplete = entry.kind == TListEntry::TKind::Incomplete;
    d.listed = entry.listed;
    d.inJournal = inJournal;
    d.user = user;

    if (settings.IsProtected(e.nif)) {
        d.action = TAction::Protected;
        return d;
    }
    if (e.Inactive()) {
        if (user.state == S::Missing) {
            d.action = TAction::Absent;
        } else if (settings.leaverAction == TLeaverAction::Expire) {
            // Only the expiry is written, and never moved later: an expired user stays expired.
            const auto before = d.Before();
            d.sameValues = before && before->expiry == ExpiredFields(before, settings).expiry;
            d.action = d.sameValues && !settings.writeUnchanged ? TAction::Unchanged : TAction::Expire;
        } else {
            d.action = TAction::Delete;
        }
        return d;
    }
    if (user.state == S::Unknown) {
        // Only the server's own answer tells that a user is missing: an active employee whose user
        // could not be read is left for the next run rather than created over a user that may exist.
        d.action = TAction::Skip;
        return d;
    }
    d.groupId = groupId;
    if (user.state != S::Exists) {
        d.action = TAction::Create;
        return d;
    }
    // The same group name below another parent is another group: the user moves.
    // The name and group were compared with those the run sends when the user was read.
    d.sameValues = user.nameAsSent && user.groupAsSent &&
                   FromMs(user.expiry) == TDM_BS2API::ExpiryAsSent(e.Expiry(settings.incDays)) &&
                   groupId != 0 && user.groupId == groupId;
    if (d.sameValues && !settings.writeUnchanged)
        d.action = TAction::Unchanged;
    else
        d.action = inJournal ? TAction::Redate : TAction::Update;
    return d;
}

TDecision DecideSkip(const TRunBook &book, uint32_t index) {
    TDecision d;
    d.book = &book;
    d.index = index;
    d.action = TAction::Skip;
    return d;
}

TActionCounts CountActions(const std::vector<TDecision> &decisions) {
    TActionCounts c;
    for (const auto &d : decisions)
        ++c[d.action];
    return c;
}

} // namespace syncrun
