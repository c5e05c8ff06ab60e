/*
 * Turns one element of the list, or one orphan, into a small decision, and later expands that
 * decision into values and sentences for people. TRunBook::Keep packs what was read of a user into
 * a slot; Decide or DecideOrphan picks the action from the slot, the settings and the journal's
 * marks. The TDecision methods then rebuild names, fields and reasons on demand through the book
 * pointer. The book must outlive its decisions, and its list and settings must stay as they were
 * when Keep ran, since texts equal to the target are recomputed from them. The deciding functions
 * here do not choose Held; the reasons only word it, from heldFrom and the brake.
 */
#include "sync/Decision.h"

#include "Generics/StrUtils.h"
#include "bs2_api/BS2_API.h"

#include <chrono>

namespace syncrun {

namespace {

using S = TUserRead::TState;

// The inverse of the raw count that Keep stores in slot.expiry; the two agree only while TDateTime
// ticks in milliseconds.
dt::TDateTime FromMs(int64_t ms) {
    return dt::TDateTime(std::chrono::milliseconds(ms));
}

// Opens with a space because it is appended to a finished sentence.
const char *const kUnchanged = " BioStar 2 holds what would be written, and write-unchanged-users is 0: "
                               "nothing is written.";

// The expiry a leaver's user gets with leaver-action "expire": never moved later.
TUserFields ExpiredFields(const std::optional<TUserFields> &before, const TRunSettings &settings) {
    // The target goes through ExpiryAsSent so that it is compared in the form in which it would be
    // written. With a target of 2025-03-14 23:59, a user expiring in 2030 gets the target, while
    // one that expired on 2025-03-10 keeps that date. With no user read, the target is the only
    // field filled in.
    const dt::TDateTime target = TDM_BS2API::ExpiryAsSent(settings.leaverExpiry);
    TUserFields after = before.value_or(TUserFields{});
    if (!before || before->expiry > target)
        after.expiry = target;
    return after;
}

// Name, group and expiry are carried over from the user as read. Without one they stay at their
// defaults, and only the flag has a meaning.
TUserFields DisabledFields(const std::optional<TUserFields> &before) {
    TUserFields after = before.value_or(TUserFields{});
    after.disabled = true;
    return after;
}

// What a leaver's (or an orphan's) user is given: an ended expiry, or the disabled flag.
enum class TLeaverWrite { Expire, Disable, None };

// Delete gives None: it is no write to a user, and Decide handles it before calling this.
TLeaverWrite WriteOf(TLeaverAction a) {
    return a == TLeaverAction::Expire    ? TLeaverWrite::Expire
           : a == TLeaverAction::Disable ? TLeaverWrite::Disable
                                         : TLeaverWrite::None;
}

// Report and Delete both give None; DecideOrphan has dealt with them before it asks for a write.
TLeaverWrite WriteOf(TOrphanAction a) {
    return a == TOrphanAction::Expire    ? TLeaverWrite::Expire
           : a == TOrphanAction::Disable ? TLeaverWrite::Disable
                                         : TLeaverWrite::None;
}

// The leaver write for a user as read: its action (Unchanged when the user holds it already and
// write-unchanged-users is 0) and whether it holds it already.
void DecideLeaverWrite(TDecision &d, TLeaverWrite write, const TRunSettings &settings) {
    // A user that could not be read has no before, so sameValues stays false and the write is
    // still decided on. Callers must rule out None first, because whatever is not Expire is
    // handled as Disable.
    const auto before = d.Before();
    if (write == TLeaverWrite::Expire) {
        // Only the expiry is written, and never moved later: an expired user stays expired.
        d.sameValues = before && before->expiry == ExpiredFields(before, settings).expiry;
        // With write-unchanged-users on, the action stays Expire though sameValues is true;
        // NoChange() can still tell that the write alters nothing.
        d.action = d.sameValues && !settings.writeUnchanged ? TAction::Unchanged : TAction::Expire;
    } else {
        // Only the flag is compared: a difference in name, group or expiry does not make a
        // disabled leaver count as changed.
        d.sameValues = before && before->disabled;
        d.action = d.sameValues && !settings.writeUnchanged ? TAction::Unchanged : TAction::Disable;
    }
}

// A user this service expired or disabled leaver-delete-after-days ago (or earlier).
bool GraceOver(const std::optional<TLeaverMark> &mark, const TRunSettings &settings) {
    // Without a mark this service did not end the access, so a user disabled by hand does not
    // become due for deletion here.
    if (!mark)
        return false;
    // The limit is inclusive. A mark of 2025-03-01 10:00 with 30 days ends on 2025-03-31 10:00,
    // and a run started at exactly that moment already deletes.
    const auto end = GraceEnd(*mark, settings);
    return end && *end <= settings.now;
}

// Keeps the "yyyy-mm-dd" part of the ISO text. The day is the UTC one, which near midnight can
// differ from the machine's calendar.
std::string DayText(dt::TDateTime t) {
    return dt::FormatIsoUtc(t).substr(0, 10);
}

// "disabled by this service on 2025-03-01, leaver-delete-after-days (30) ago or more: the user is
// deleted."
std::string GraceText(const TLeaverMark &mark, const TRunSettings &settings) {
    // A sentence fragment: callers put the subject in front of it. Any mark other than Expire is
    // worded as "disabled".
    return std::string(mark.how == TAction::Expire ? "expired" : "disabled") + " by this service on " +
           DayText(mark.since) + ", leaver-delete-after-days (" + std::to_string(settings.deleteAfterDays) +
           ") ago or more: the user is deleted.";
}

// The view points into the book's store; callers copy it into a string of their own.
std::string_view Text(const TRunBook &book, TTextStore::TRef ref) {
    return book.texts.View(ref);
}

} // namespace

const char *ActionName(TAction action) {
    // There is no default case, so a compiler that warns of unhandled enum values can point at a
    // newly added action.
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
    case TAction::Disable:
        return "disable";
    case TAction::Orphan:
        return "orphan";
    }
    // Reached only by a value outside the enumerators.
    return "?";
}

const char *ShownAction(const TDecision &d) {
    return d.orphan ? ActionName(TAction::Orphan) : ActionName(d.action);
}

const char *OrphanActionName(const TDecision &d) {
    return d.action == TAction::Orphan ? "report" : ActionName(d.action);
}

std::optional<dt::TDateTime> GraceEnd(const TLeaverMark &mark, const TRunSettings &settings) {
    // Zero or a negative number of days turns the grace deletion off.
    if (settings.deleteAfterDays <= 0)
        return std::nullopt;
    // Days are counted as 24 hours each, not as calendar days, so a change to summer time shifts
    // the local hour at which the grace ends. The cast makes the product 64 bits wide.
    return mark.since + std::chrono::hours(24) * static_cast<int64_t>(settings.deleteAfterDays);
}

// The match is exact, case included; std::less<> on the map lets the view be looked up without
// building a string.
std::optional<TLeaverMark> TRunBook::MarkOf(std::string_view userId) const {
    auto at = marks.find(userId);
    if (at == marks.end())
        return std::nullopt;
    return at->second;
}

dt::TDateTime LeaverExpiry(dt::TDateTime now) {
    // One minute before today's local midnight. Any time on 2025-03-15 gives 2025-03-14 23:59, and
    // subtracting from the time point also handles the first of a month: 2025-03-01 gives
    // 2025-02-28 23:59.
    const dt::LocalTime today = dt::ToLocal(now);
    return dt::Make(today.year, static_cast<unsigned>(today.month), static_cast<unsigned>(today.day)) -
           std::chrono::minutes(1);
}

TUserSlot TRunBook::Keep(const TUserRead &read, std::optional<uint32_t> index) {
    TUserSlot slot;
    slot.state = read.state;
    // The comparison needs an existing user and a list entry with a record. Without an index both
    // flags stay false, and the texts are stored in full.
    if (read.state == S::Exists && index && list.Entry(*index).HasRecord()) {
        const TUserFields target = TargetFields(list.View(*index), settings);
        slot.nameAsSent = read.fields.name == target.name;
        slot.groupAsSent = read.fields.group == target.group;
    }
    // A name equal to the target is not stored: the flag alone tells Read to compute it again.
    if (!slot.nameAsSent)
        slot.name = texts.Add(read.fields.name);
    // Many users share a group, so each distinct name enters the store once and later slots reuse
    // its reference. An empty group is not stored.
    if (!slot.groupAsSent && !read.fields.group.empty()) {
        auto it = groupNames_.find(read.fields.group);
        if (it == groupNames_.end())
            it = groupNames_.emplace(read.fields.group, texts.Add(read.fields.group)).first;
        slot.group = it->second;
    }
    slot.expiry = read.fields.expiry.time_since_epoch().count();
    slot.disabled = read.fields.disabled;
    // A group id that is not a number becomes 0, which Decide does not accept as a match, so such
    // a user is not taken for unchanged.
    slot.groupId = strutil::TryParseInt32(read.groupId).value_or(0);
    slot.problem = texts.Add(read.problem);
    return slot;
}

TUserRead TRunBook::Read(const TUserSlot &slot, uint32_t index) const {
    TUserRead read;
    read.state = slot.state;
    // The index must be the one given to Keep, or another employee's name and group would come
    // back. An orphan's slot must have been kept without an index, since its decision counts
    // positions in orphanIds and not in the list.
    if (slot.nameAsSent || slot.groupAsSent) {
        const TUserFields target = TargetFields(list.View(index), settings);
        read.fields.name = slot.nameAsSent ? target.name : std::string(texts.View(slot.name));
        read.fields.group = slot.groupAsSent ? target.group : std::string(texts.View(slot.group));
    } else {
        // Both texts are in the store, so the list is not consulted and the index does not matter.
        read.fields.name = std::string(texts.View(slot.name));
        read.fields.group = std::string(texts.View(slot.group));
    }
    read.fields.expiry = FromMs(slot.expiry);
    read.fields.disabled = slot.disabled;
    if (slot.state == S::Exists)
        read.groupId = std::to_string(slot.groupId);
    read.problem = std::string(texts.View(slot.problem));
    return read;
}

// Upper-casing makes "12345678z" and "12345678Z" the same key.
std::string TRunSettings::ProtectedIdKey(const std::string &userId) {
    return strutil::ToUpperUtf8(userId);
}

bool TDecision::WritesUser() const {
    // An orphan has no record to take a name, group or expiry from; it can only get the leaver
    // writes, which WritesLeaver() reports.
    if (orphan)
        return false;
    return action == TAction::Create || action == TAction::Update || action == TAction::Redate;
}

std::optional<emp::TEmployeeView> TDecision::Employee() const {
    // The orphan test must come before Entry(index), because an orphan's index is a position in
    // orphanIds.
    if (!book || orphan || !book->list.Entry(index).HasRecord())
        return std::nullopt;
    return book->list.View(index);
}

// False also for an orphan and for an element without a record, so callers that mean orphans too
// must test for them separately.
bool TDecision::Inactive() const {
    const auto e = Employee();
    return e && e->Inactive();
}

std::optional<TLeaverMark> TDecision::Mark() const {
    if (!book)
        return std::nullopt;
    return book->MarkOf(Nif());
}

std::string TDecision::Nif() const {
    if (!book)
        return {};
    // Three sources in order: the orphan's stored id, the record, and last the raw nif of an
    // element without a record, made valid UTF-8 before it is shown.
    if (orphan)
        return std::string(book->texts.View(book->orphanIds[index]));
    if (const auto e = Employee())
        return std::string(e->nif);
    return emp::ValidUtf8(book->list.Nif(index));
}

std::string TDecision::FullName() const {
    // An orphan has no list entry, so its name is the one BioStar 2 holds; Company() does the same
    // with the group.
    if (book && orphan)
        return User().fields.name;
    return book ? book->list.CleanFullName(index) : std::string();
}

std::string TDecision::Company() const {
    if (!book)
        return {};
    if (orphan)
        return User().fields.group;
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
    // Missing, NotRead and Unknown all give nothing, so a failed read is not mistaken for a user
    // with empty fields.
    if (!book || user.state != S::Exists)
        return std::nullopt;
    return book->Read(user, index).fields;
}

std::optional<TUserFields> TDecision::After() const {
    if (orphan || Inactive()) {
        const TRunSettings &settings = book->settings;
        // Unchanged does not say which write was compared, so the setting tells whether the expiry
        // or the flag is shown.
        const TLeaverWrite write = orphan ? WriteOf(settings.orphanAction) : WriteOf(settings.leaverAction);
        if (action == TAction::Expire || (action == TAction::Unchanged && write == TLeaverWrite::Expire))
            return ExpiredFields(Before(), settings);
        if (action == TAction::Disable || (action == TAction::Unchanged && write == TLeaverWrite::Disable))
            return DisabledFields(Before());
        // Deleted, held, absent and merely reported users get no new values.
        return std::nullopt;
    }
    const auto e = Employee();
    if (!e || action == TAction::Protected)
        return std::nullopt;
    // Without knowing the user's state there is nothing to write: Decide skips such an active
    // employee.
    if (user.state == S::Unknown)
        return std::nullopt;
    TUserFields after = TargetFields(*e, book->settings);
    // The flag is written only to enable a user this service disabled; else it stays as it is.
    after.disabled = !enable && user.state == S::Exists && user.disabled;
    return after;
}

std::string TDecision::Problem() const {
    if (!book || orphan)
        return {};
    const TListEntry &entry = book->list.Entry(index);
    // Covers an incomplete leaver as well, whose problem is told even when its action is Expire or
    // Delete.
    if (entry.kind != TListEntry::TKind::Readable)
        return std::string(book->list.Text(entry.problem));
    // The entry itself is readable here, so the skip comes from the failed read of the user.
    if (action == TAction::Skip)
        return "the user could not be read (" + std::string(Text(*book, user.problem)) + ")";
    return {};
}

std::string TDecision::Label() const {
    if (!book || orphan)
        return {};
    if (book->list.Entry(index).kind != TListEntry::TKind::Readable)
        return book->list.Label(index);
    if (action == TAction::Skip)
        return emp::LogText(Nif() + " / " + FullName() + " / " + Company());
    return {};
}

namespace {

std::string OrphanReason(const TDecision &d) {
    const TRunSettings &settings = d.book->settings;
    const std::string who = "User " + d.Nif() + " of the company group \"" + d.Company() +
                            "\", whose id is not in the VORLAN list";
    const auto mark = d.Mark();
    switch (d.action) {
    case TAction::Orphan:
        // Tells a report forced by an unusable list from one that was configured. With
        // orphan-action "report" the second sentence serves in both cases.
        if (!d.book->orphansActable && settings.orphanAction != TOrphanAction::Report)
            return who + ": only reported, since the list holds no usable employee this time (a list "
                         "that lost everybody must not take everybody's access); its access stays.";
        return who + ": only reported (orphan-action \"report\"); its access stays.";
    case TAction::Expire:
        return who + ": orphan-action is \"expire\", so its expiry is set to the end of the day before.";
    case TAction::Disable:
        return who + ": orphan-action is \"disable\", so the user is disabled; its cards and credentials "
                     "stay.";
    case TAction::Delete:
        if (d.graceOver && mark)
            return who + ", " + GraceText(*mark, settings);
        return who + ": orphan-action is \"delete\", so the user is deleted.";
    case TAction::Held:
        return who + ": " + HeldReason(d.book->brake, d.heldFrom);
    case TAction::Unchanged:
        // DecideOrphan gives Unchanged only for expire and disable, so one test picks the
        // sentence.
        return who +
               (settings.orphanAction == TOrphanAction::Expire ? ": its user has already expired."
                                                               : ": its user is already disabled.") +
               kUnchanged;
    default:
        return who + ".";
    }
}

} // namespace

std::string TDecision::Reason() const {
    if (book && orphan)
        return OrphanReason(*this);
    const auto e = Employee();
    // An element without a record ends here. Past this point book is set, since Employee() gives
    // nothing without one.
    if (!e)
        return "The record cannot be handled: " + Problem() + ".";
    const TRunSettings &settings = book->settings;
    const std::string problem(Text(*book, user.problem));
    // Begins with a space to follow "whose user", and is empty unless the read failed.
    const std::string unreadable = user.state == S::Unknown ? " could not be read (" + problem + ")" : "";
    const std::string nif(e->nif);
    std::string r;
    switch (action) {
    case TAction::Protected:
        // The administrator's id is in protectedIds as well, so it is tested first to get its own
        // sentence.
        r = nif == TRunSettings::kAdministratorUserId
                ? "User " + nif + " is the BioStar 2 administrator, which the sync never writes or deletes."
                : "User " + nif + " is protected (protected-users): the sync never writes or deletes it.";
        break;
    case TAction::Absent:
        r = settings.leaverAction == TLeaverAction::Expire
                ? "Inactive worker without a user in BioStar 2: nothing to expire."
            : settings.leaverAction == TLeaverAction::Disable
                ? "Inactive worker without a user in BioStar 2: nothing to disable."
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
    case TAction::Disable:
        r = user.state == S::Unknown
                ? "Inactive worker whose user" + unreadable + ": it is disabled (leaver-action \"disable\")."
                : "Inactive worker (latest cut reason \"" + std::string(emp::InactiveReason) +
                      "\") whose user exists: leaver-action is \"disable\", so the user is disabled; its "
                      "cards and credentials stay.";
        break;
    case TAction::Delete:
        // Both conditions are needed: with leaver-action "delete" a user may still carry an old
        // mark, but graceOver is false and the plain sentence applies.
        if (const auto mark = Mark(); graceOver && mark)
            r = "Inactive worker whose user was " + GraceText(*mark, settings);
        else
            r = user.state == S::Unknown
                    ? "Inactive worker whose user" + unreadable + ": its deletion is tried."
                    : "Inactive worker (latest cut reason \"" + std::string(emp::InactiveReason) +
                          "\") whose user exists: the user is deleted.";
        break;
    case TAction::Held:
        r = "Inactive worker whose user exists: " + HeldReason(book->brake, heldFrom);
        break;
    case TAction::Unchanged:
        // Activity is tested first because leaver-action says nothing about an active employee. An
        // inactive one is Unchanged only under expire or disable.
        r = (!e->Inactive() ? std::string("Active employee whose user is up to date.")
             : settings.leaverAction == TLeaverAction::Disable
                 ? std::string("Inactive worker whose user is already disabled.")
                 : std::string("Inactive worker whose user has already expired.")) +
            kUnchanged;
        break;
    // Orphans returned at the top; the case only keeps the switch complete.
    case TAction::Orphan:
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
    // Follows an update or redate sentence, since Decide sets enable only for an active employee
    // whose user exists.
    if (enable)
        r += " This service disabled the user when the worker left: it is enabled again, its cards as they "
             "are.";
    if (listed > 1)
        r += " Listed " + std::to_string(listed) +
             " times: the entry with the latest cut date is the one handled.";
    return r;
}

TUserFields TargetFields(const emp::TEmployeeView &e, const TRunSettings &settings) {
    TUserFields f;
    f.name = TDM_BS2API::NameAsSent(e.FullName());
    // GroupOf is applied before the cut because its substitutes are keyed by the full company
    // name. Two companies alike in their first 48 characters would otherwise end up in one group.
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

    // Protection comes before every other rule, so neither a leaver's action nor a grace period
    // can reach such a user.
    if (settings.IsProtected(e.nif)) {
        d.action = TAction::Protected;
        return d;
    }
    const auto mark = book.MarkOf(e.nif);
    // Leavers are settled before the Unknown test below: a failed read does not stop the loss of
    // access, which is still tried.
    if (e.Inactive()) {
        if (user.state == S::Missing) {
            d.action = TAction::Absent;
        } else if (settings.leaverAction == TLeaverAction::Delete) {
            // An immediate deletion; graceOver stays false although the user may carry a mark.
            d.action = TAction::Delete;
        } else if (GraceOver(mark, settings)) {
            d.action = TAction::Delete;
            d.graceOver = true;
        } else {
            // Delete was handled above, so WriteOf gives Expire or Disable here.
            DecideLeaverWrite(d, WriteOf(settings.leaverAction), settings);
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
    // Unknown was ruled out above. The caller must have asked BioStar 2 about the user, because
    // NotRead would count as missing here and lead to Create.
    if (user.state != S::Exists) {
        d.action = TAction::Create;
        return d;
    }
    // Only a user this service disabled is enabled again: one disabled by hand stays so.
    d.enable = user.disabled && mark && mark->how == TAction::Disable;
    // The same group name below another parent is another group: the user moves.
    // The name and group were compared with those the run sends when the user was read.
    d.sameValues = !d.enable && user.nameAsSent && user.groupAsSent &&
                   FromMs(user.expiry) == TDM_BS2API::ExpiryAsSent(e.Expiry(settings.incDays)) &&
                   groupId != 0 && user.groupId == groupId;
    // Enabling a user, or a company group still to be created (groupId 0), rules out sameValues,
    // so both are written even with write-unchanged-users at 0. So is a user in group 17 whose
    // company group is 23, though the name, group name and expiry all match.
    if (d.sameValues && !settings.writeUnchanged)
        d.action = TAction::Unchanged;
    else
        d.action = inJournal ? TAction::Redate : TAction::Update;
    return d;
}

// The slot keeps its default NotRead state, so Before() gives nothing.
TDecision DecideSkip(const TRunBook &book, uint32_t index) {
    TDecision d;
    d.book = &book;
    d.index = index;
    d.action = TAction::Skip;
    return d;
}

TDecision DecideOrphan(const TRunBook &book, uint32_t orphanIndex, const TUserSlot &user) {
    const TRunSettings &settings = book.settings;
    TDecision d;
    // The book, index and orphan flag must be set before Mark() is called below, which finds the
    // id through them. Protection is not tested here: IsOrphan is where protected ids are left
    // out.
    d.book = &book;
    d.index = orphanIndex;
    d.orphan = true;
    d.user = user;
    // Comes before the other settings, so that a list without usable employees cannot lead to
    // deletions, even with orphan-action "delete".
    if (!book.orphansActable || settings.orphanAction == TOrphanAction::Report) {
        d.action = TAction::Orphan;
        return d;
    }
    if (settings.orphanAction == TOrphanAction::Delete) {
        d.action = TAction::Delete;
    } else if (GraceOver(d.Mark(), settings)) {
        d.action = TAction::Delete;
        d.graceOver = true;
    } else {
        DecideLeaverWrite(d, WriteOf(settings.orphanAction), settings);
    }
    return d;
}

std::set<int32_t> CompanyGroups(const TGroupList &groups, const std::string &parentGroup) {
    std::set<int32_t> ids;
    // The name is cut as it is for creation; the uncut name of a longer parent group would not
    // match.
    const int32_t parent = groups.FindParent(strutil::Utf8Left(parentGroup, kMaxGroupNameLength));
    // Without a parent group the set is empty, and IsOrphan then finds no orphans.
    if (parent == 0)
        return ids;
    // Takes direct children only, and leaves out a group listed as its own parent.
    for (const TGroup &g : groups.Groups())
        if (g.parentId == parent && g.id != parent)
            ids.insert(g.id);
    return ids;
}

std::string ListedKey(std::string_view id) {
    return TRunSettings::ProtectedIdKey(std::string(id));
}

bool IsOrphan(std::string_view userId, int32_t groupId, const std::set<int32_t> &companyGroups,
              const std::function<bool(const std::string &)> &listed, const TRunSettings &settings) {
    // The cheap exclusions come first, so listed is called only for an unprotected user inside a
    // company group.
    if (userId.empty() || companyGroups.count(groupId) == 0 || settings.IsProtected(userId))
        return false;
    // The id is passed as it is; the callback has to apply ListedKey for the comparison to ignore
    // case.
    return !listed(std::string(userId));
}

TActionCounts CountActions(const std::vector<TDecision> &decisions) {
    TActionCounts c;
    // An orphan counts under Orphan whatever is done with it: two leavers and one orphan to delete
    // give Delete 2 and Orphan 1.
    for (const auto &d : decisions)
        ++c[d.orphan ? TAction::Orphan : d.action];
    return c;
}

} // namespace syncrun
