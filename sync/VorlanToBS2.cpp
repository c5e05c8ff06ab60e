#include "sync/VorlanToBS2.h"

#include "Generics/APIRegistry.h"
#include "Generics/AppError.h"
#include "Generics/Bs2Connection.h"
#include "Generics/Crypt.h"
#include "Generics/Parameters.h"
#include "Generics/SettingsCatalogue.h"
#include "Generics/StrUtils.h"
#include "Generics/TimeoutSettings.h"
#include "bs2_api/BS2_API.h"
#include "bs2_api/BS2_API_CustomTypes.h"
#include "sync/Brake.h"
#include "sync/EmployeeList.h"
#include "sync/EmployeeRecord.h"
#include "sync/GroupNames.h"
#include "sync/JournalPreparation.h"
#include "sync/LastVorlanQuery.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <unordered_set>

using emp::LogText;
using syncrun::TAction;
using syncrun::TApplied;
using syncrun::TDecision;
using syncrun::TUserRead;
using syncrun::TUserSlot;

namespace {

using S = TUserRead::TState;

const char *const kRunErrorPrefix = "\"for JV in JA do\" ERROR: ";

// The server's code and message of a refused request, for one log line.
std::string Refusal(const TResponse &r) {
    return LogText(r.code) + " " + LogText(r.message);
}

TApplied Ok(TAction action) {
    return {action, TApplied::TResult::Ok, {}, {}};
}

TApplied Refused(TAction action, const TResponse &r) {
    return {action, TApplied::TResult::Refused, r.code, r.message};
}

// A failure that is no answer of the server's to the request itself.
TApplied FromFailure(TAction action, const std::string &message) {
    return {action, TApplied::TResult::Failed, {}, message};
}

// A failed request: refused when the server answered with an error status, failed when it never
// answered or the request could not be made.
TApplied FromFailure(TAction action, const TDM_BS2API::TResult &r) {
    if (r.failedStatus != 0)
        return {action, TApplied::TResult::Refused, std::to_string(r.failedStatus), r.failure};
    return FromFailure(action, r.failure);
}

dt::TDateTime Now() {
    // The system clock may tick finer than a millisecond, and chrono does not drop that precision
    // implicitly, so the cast is needed.
    return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

// What the server said to an update that failed: "PUT users/<id> answered HTTP 500: <code>
// <message>", or "... got no answer: <failure>".
std::string RefusedUpdateText(const std::string &userId, const TDM_BS2API::TResult &r) {
    std::string text = "PUT users/" + userId;
    if (r.status != 0) {
        text += " answered HTTP " + std::to_string(r.status);
        if (!r.response.code.empty() || !r.response.message.empty())
            text += ": " + Refusal(r.response);
    } else {
        text += " got no answer: " + LogText(r.failure);
    }
    return text;
}

// The start of the line of a failed write: "Error expiring user ", "Error disabling user ",
// "Error updating user ".
std::string LeaverErrorPrefix(TAction leaver) {
    return leaver == TAction::Expire    ? "Error expiring user "
           : leaver == TAction::Disable ? "Error disabling user "
                                        : "Error updating user ";
}

// What a run answers for a user that the users list holds.
bool IsReadable(const TDM_BS2API::TResult &r) {
    return r.Answered() && r.response.ok && r.reply;
}

} // namespace

// A stop request served between two employees.
struct TVorlanToBS2::TStopRequest : AppError {
    using AppError::AppError;
};

// A run or a plan: its settings and group list live as long as it does.
struct TVorlanToBS2::TRunScope {
    explicit TRunScope(TVorlanToBS2 &s) : sync(s) {
        sync.FInRun = true;
        sync.FGroups.reset();
        sync.FGroupMemory.Clear();
        sync.FGroupsUnreadable = false;
        sync.FProtectedLogged.clear();
        sync.FBulkUsers.reset();
        sync.FBulkMissingLine.clear();
        sync.FDecisions.clear();
        sync.FBook = std::make_shared<syncrun::TRunBook>();
    }
    ~TRunScope() {
        sync.FInRun = false;
        sync.FGroups.reset();
        sync.FDecisions.clear();
        sync.FDecisions.shrink_to_fit();
        sync.FBook.reset();
    }
    TRunScope(const TRunScope &) = delete;
    TRunScope &operator=(const TRunScope &) = delete;
    TVorlanToBS2 &sync;
};

// A list the run cannot take (missing, not an array, too large, mostly unusable): nothing was
// sent to BioStar 2 but the login, whose session the run closes.
struct TVorlanToBS2::TListFailure : AppError {
    using AppError::AppError;
};

// What applying one decision asks of BioStar 2, and what came of it.
struct TVorlanToBS2::TJob {
    enum class TStep {
        None,        // nothing (more) to send
        Bulk,        // a row of the batch's PUT users/bulk
        Put,         // PUT users/<id>
        Create,      // POST users
        DeleteBatch, // one id of the batch's DELETE users?id=a+b
        Delete,      // DELETE users?id=<id>
    };
    size_t k = 0; // in FDecisions
    TStep step = TStep::None;
    TAction leaver = TAction::Skip; // Expire or Disable: the write is a leaver's (or orphan's) only
    int attempt = 0;                // writes tried again after their group went away
    bool groupCheck = false;        // refused: see whether its group went away
    TResponse refusal;              // of the write being checked
    bool done = false;              // applied holds the outcome (or nothing was to be sent)
    bool notSent = false;           // a request of it was not sent: the run ends before it
    bool absentByServer = false;
    // An update that failed and is tried as a create: what the server said to it, and its outcome.
    std::string refusedUpdate;
    TApplied update;
    std::unique_ptr<TUser> usr; // the record written
    TDM_BS2API::TUserFieldFlags flags;
    TApplied applied;
    std::vector<std::string> lines;
};

// The run's bound on a BioStar 2 server out of reach, lifted when the run ends: the client serves
// other callers too.
class TVorlanToBS2::TUnreachableBound {
public:
    explicit TUnreachableBound(TDM_BS2API &api) : api_(api), connections_(api.Connections()) {
        api_.ResetTransportFailures();
        api_.SetTransportFailureLimit(kMaxTransportFailures);
    }
    ~TUnreachableBound() {
        api_.SetTransportFailureLimit(0);
        api_.SetConnections(connections_);
    }
    TUnreachableBound(const TUnreachableBound &) = delete;
    TUnreachableBound &operator=(const TUnreachableBound &) = delete;

private:
    TDM_BS2API &api_;
    int connections_;
};

void TVorlanToBS2::FailIfUnreachable() const {
    if (DM_BS2API.TransportFailureLimitReached())
        throw AppError("BioStar 2 " +
                       std::string(DM_BS2API.LastFailureAnswered() ? "failed" : "did not answer") + " " +
                       std::to_string(kMaxTransportFailures) +
                       " requests in a row: " + LogText(DM_BS2API.LastTransportError()));
}

void TVorlanToBS2::FailIfStopped(const syncrun::TRunOptions &options, size_t beforeIndex) const {
    if ((options.stopRequested && options.stopRequested()) || DM_BS2API.StopRequested())
        throw TStopRequest("Stopped on request before employee " + std::to_string(beforeIndex + 1) + " of " +
                           std::to_string(FBook->list.Size()));
}

void TVorlanToBS2::EndRun(syncrun::TRunState state, const std::string &message) noexcept {
    FOutcome.state = state;
    FOutcome.message = message;
    // This runs inside exception handlers and is noexcept, so an exception from the log callback
    // would terminate the program if it got out. State and message are set first and survive a
    // failed log line.
    try {
        Log(kRunErrorPrefix + message);
    } catch (...) {
    }
}

void TVorlanToBS2::CloseSession() noexcept {
    // The failure being reported is the one that counts: a refused or failed logout adds nothing.
    try {
        TResponse logout;
        DM_BS2API.Logout(logout);
    } catch (...) {
    }
}

TVorlanToBS2::TVorlanToBS2(TDM_BS2API &bs2api, TdmLastVorlanQuery &lastVorlanQuery)
    : DM_BS2API(bs2api), dmLastVorlanQuery(lastVorlanQuery) {}

TVorlanToBS2::~TVorlanToBS2() = default;

void TVorlanToBS2::Inicialitza(TLog procedure_missatge) {
    FOnLog = std::move(procedure_missatge);
}

// Without a callback the lines are dropped, so the other methods can log without testing for one.
void TVorlanToBS2::Log(const std::string &line) const {
    if (FOnLog)
        FOnLog(line);
}

void TVorlanToBS2::LoginFromSettings() {
    TAPIRegistry reg(AppConfFolder, true);
    const std::string apiUrl = StoredBs2ApiUrl(reg);
    const std::string userId = reg.ReadString(catalogue::bs2_userid);
    const std::string password =
        UnscrambleStored(catalogue::bs2_password, reg.ReadString(catalogue::bs2_password));
    const std::string caFile = reg.ReadString(catalogue::bs2_api_ca_file);
    const auto timeout = timeoutsettings::Bs2ApiTimeout(reg);
    reg.CloseKey();
    if (!caFile.empty())
        DM_BS2API.SetCaFile(caFile);
    if (timeout)
        DM_BS2API.SetTimeout(*timeout);

    // The login form that reports a refusal in `ok`, so that the run ends with "Error Login".
    DM_BS2API.url = apiUrl;
    DM_BS2API.login_id = userId;
    DM_BS2API.password = password;
    TResponse login;
    DM_BS2API.Login(login);
    if (!login.ok)
        throw AppError("Error Login");
}

syncrun::TRunSettings TVorlanToBS2::ReadRunSettings(const std::string &folder, bool withRelease,
                                                    dt::TDateTime now) {
    syncrun::TRunSettings s;
    TAPIRegistry reg(AppConfFolder, true);
    try {
        s.incDays = emp::IncCutDateDays(reg.ReadString(catalogue::E_inc_cut_date));
    } catch (const std::exception &) {
        s.incDays = 0;
    }
    s.parentGroup = reg.ReadString(catalogue::E_user_group);
    for (const auto &id : catalogue::SplitIdList(catalogue::ReadText(reg, catalogue::protected_users)))
        s.Protect(id);
    const std::string leaver = catalogue::ReadText(reg, catalogue::leaver_action);
    s.leaverAction = leaver == "expire"    ? syncrun::TLeaverAction::Expire
                     : leaver == "disable" ? syncrun::TLeaverAction::Disable
                                           : syncrun::TLeaverAction::Delete;
    const std::string orphan = catalogue::ReadText(reg, catalogue::orphan_action);
    s.orphanAction = orphan == "expire"    ? syncrun::TOrphanAction::Expire
                     : orphan == "disable" ? syncrun::TOrphanAction::Disable
                     : orphan == "delete"  ? syncrun::TOrphanAction::Delete
                                           : syncrun::TOrphanAction::Report;
    s.deleteAfterDays = catalogue::ReadInteger(reg, catalogue::leaver_delete_after_days);
    s.writeUnchanged = catalogue::ReadInteger(reg, catalogue::write_unchanged_users) != 0;
    s.brakeCount = catalogue::ReadInteger(reg, catalogue::delete_brake_count);
    s.brakePercent = catalogue::ReadInteger(reg, catalogue::delete_brake_percent);
    s.brakeMin = catalogue::ReadInteger(reg, catalogue::delete_brake_min);
    s.pageSize = catalogue::ReadInteger(reg, catalogue::bs2_page_size);
    s.connections = catalogue::ReadInteger(reg, catalogue::bs2_connections);
    reg.CloseKey();
    s.now = now;
    s.leaverExpiry = syncrun::LeaverExpiry(now);
    if (withRelease) {
        try {
            s.brakeRelease = syncrun::ReadBrakeRelease(folder);
        } catch (const std::exception &e) {
            // A damaged release releases nothing: the brake stays armed.
            Log("BRAKE: " + LogText(e.what()) + "; the brake stays armed");
        }
    }
    return s;
}

void TVorlanToBS2::NameCompanyGroups(const std::string &folder, bool store) {
    const syncrun::TEmployeeList &list = FBook->list;
    // Only names of the 48 characters kept or more can meet another company's cut name.
    std::vector<std::string> companies;
    std::unordered_set<std::string> seen;
    bool longer = false;
    for (size_t i = 0; i < list.Size(); ++i) {
        if (list.Text(list.Entry(i).nameCompany).size() < kMaxGroupNameLength)
            continue; // fewer bytes than characters kept
        std::string company = list.CleanCompany(i);
        const size_t length = strutil::Utf8Length(company);
        if (length >= kMaxGroupNameLength && seen.insert(company).second) {
            longer = longer || length > kMaxGroupNameLength;
            companies.push_back(std::move(company));
        }
    }
    if (!longer)
        return;
    const syncrun::TGroupNames stored = syncrun::ReadGroupNames(folder);
    syncrun::TGroupNaming naming = syncrun::NameGroups(companies, stored);
    FBook->settings.distinctGroups = std::move(naming.distinct);
    if (!store) // a plan writes nothing, not even the log
        return;
    for (const auto &line : naming.lines)
        Log(line);
    if (naming.names != stored)
        syncrun::StoreGroupNames(folder, naming.names);
}

// ---------------------------------------------------------------------------------------------
// Reading BioStar 2

TUserSlot TVorlanToBS2::Unreadable(const std::string &problem) {
    TUserRead read;
    read.state = S::Unknown;
    read.problem = problem;
    return FBook->Keep(read);
}

TUserSlot TVorlanToBS2::UserOf(const json::Value &userObject, uint32_t index) {
    TUser usr;
    try {
        usr.Load(userObject, false);
    } catch (const std::exception &e) {
        return Unreadable(LogText(e.what()));
    }
    TUserRead read;
    read.state = S::Exists;
    read.fields = {usr.Name, usr.UserGroup.Name, usr.ExpiryDatetime,
                   strutil::EqualsIgnoreCaseAscii(usr.Disabled, "true")};
    read.groupId = usr.UserGroup.Id;
    return FBook->Keep(read, index);
}

void TVorlanToBS2::ReadEach(const std::vector<uint32_t> &targets, const std::vector<TUserSlot *> &slots,
                            std::vector<bool> &pending, const syncrun::TRunOptions &options) {
    std::vector<size_t> order;
    for (size_t t = 0; t < targets.size(); ++t)
        if (pending[t])
            order.push_back(t);
    const syncrun::TEmployeeList &list = FBook->list;
    for (size_t from = 0; from < order.size(); from += kReadRound) {
        const size_t to = std::min(order.size(), from + kReadRound);
        FailIfStopped(options, targets[order[from]]);
        std::vector<TDM_BS2API::TCall> calls;
        for (size_t i = from; i < to; ++i)
            calls.push_back(TDM_BS2API::GetUserCall(std::string(list.Nif(targets[order[i]]))));
        bool stopped = false;
        DM_BS2API.Send(calls, options.stopRequested, [&](size_t c, TDM_BS2API::TResult &r) {
            const size_t t = order[from + c];
            if (r.stopped) {
                stopped = true;
                return;
            }
            pending[t] = false;
            if (!r.Answered()) {
                *slots[t] = Unreadable(LogText(r.failure));
                return;
            }
            const json::Value *user = json::FindFirst(*r.reply, "User");
            const json::Value *id = user && user->IsObject() ? json::FindFirst(*user, "user_id") : nullptr;
            if (r.response.ok && id && !json::ValueText(*id).empty())
                *slots[t] = UserOf(*user, targets[t]);
            else if (r.response.ok || r.response.code == "201")
                slots[t]->state = S::Missing;
            else
                *slots[t] = Unreadable(Refusal(r.response));
        });
        if (stopped)
            FailIfStopped(options, targets[order[from]]);
        FailIfUnreachable();
    }
}

void TVorlanToBS2::ReadUsers(const std::vector<uint32_t> &targets, const std::vector<TUserSlot *> &slots,
                             const syncrun::TRunOptions &options, bool log) {
    if (targets.empty())
        return;
    const syncrun::TEmployeeList &list = FBook->list;
    const int32_t pageSize = FBook->settings.pageSize;
    std::vector<bool> pending(targets.size(), true);
    size_t unresolved = targets.size();
    // The slot of a target, by list index (targets are in list order).
    auto slotOf = [&](size_t listIndex) -> std::optional<size_t> {
        auto it = std::lower_bound(targets.begin(), targets.end(), static_cast<uint32_t>(listIndex));
        if (it == targets.end() || *it != listIndex)
            return std::nullopt;
        return static_cast<size_t>(it - targets.begin());
    };
    int32_t firstTotal = -1;
    bool changed = false;
    size_t rowsSeen = 0;
    FUnlisted.reset();
    std::optional<std::vector<TUnlisted>> unlisted;
    if (FKeepUnlisted)
        unlisted.emplace();
    // The rows of one page answered: each user the run needs, found.
    auto takePage = [&](const TDM_BS2API::TResult &r) {
        int32_t total = 0;
        try {
            total = TDM_BS2API::UsersPageRows(*r.reply, [&](const json::Value &row) {
                ++rowsSeen;
                const json::Value *id = json::FindFirst(row, "user_id");
                if (!id || !bs2rec::IsScalar(*id))
                    return;
                const auto at = list.Find(json::ValueText(*id));
                if (!at && unlisted) {
                    TUser usr;
                    try {
                        usr.Load(row, false);
                        unlisted->push_back(TUnlisted::Of(usr));
                    } catch (const std::exception &) {
                        // a row that cannot be read names no orphan
                    }
                }
                const auto t = at ? slotOf(*at) : std::nullopt;
                if (!t || !pending[*t])
                    return;
                *slots[*t] = UserOf(row, targets[*t]);
                pending[*t] = false;
                --unresolved;
            });
        } catch (const std::exception &) {
            changed = true;
        }
        if (firstTotal < 0)
            firstTotal = total;
        else if (total != firstTotal)
            changed = true;
    };

    FailIfStopped(options, targets.front());
    std::vector<TDM_BS2API::TResult> first =
        DM_BS2API.Send({TDM_BS2API::UsersPageCall(0, pageSize)}, options.stopRequested);
    if (first[0].stopped)
        FailIfStopped(options, targets.front());
    FailIfUnreachable();
    if (!IsReadable(first[0])) {
        if (log)
            Log("USERS: BioStar 2 refused its users list (" +
                (first[0].Answered()
                     ? "HTTP " + std::to_string(first[0].status) + " " + Refusal(first[0].response)
                     : LogText(first[0].failure)) +
                "): the " + std::to_string(targets.size()) + " users are read one by one");
        ReadEach(targets, slots, pending, options);
        return;
    }
    takePage(first[0]);
    first.clear();
    const int32_t total = std::max(firstTotal, 0);
    const size_t pages =
        (static_cast<size_t>(total) + static_cast<size_t>(pageSize) - 1) / static_cast<size_t>(pageSize);
    if (pages > 1 && pages - 1 > unresolved) {
        // Reading the whole server would cost more requests than reading each user.
        if (log)
            Log("USERS: BioStar 2 holds " + std::to_string(total) + " users and the run needs " +
                std::to_string(targets.size()) + ": they are read one by one (" + std::to_string(unresolved) +
                " requests rather than " + std::to_string(pages - 1) + " more pages)");
        ReadEach(targets, slots, pending, options);
        return;
    }
    const size_t round = static_cast<size_t>(std::max(1, DM_BS2API.Connections()));
    for (size_t page = 1; page < pages && (unresolved > 0 || unlisted);) {
        FailIfStopped(options, targets.front());
        std::vector<TDM_BS2API::TCall> calls;
        for (size_t p = page; p < pages && calls.size() < round; ++p)
            calls.push_back(TDM_BS2API::UsersPageCall(static_cast<int32_t>(p) * pageSize, pageSize));
        bool stopped = false;
        std::string unreadable;
        DM_BS2API.Send(calls, options.stopRequested, [&](size_t, TDM_BS2API::TResult &r) {
            if (r.stopped)
                stopped = true;
            else if (!IsReadable(r) && unreadable.empty())
                unreadable = r.Answered() ? Refusal(r.response) : LogText(r.failure);
            else if (IsReadable(r))
                takePage(r);
        });
        if (stopped)
            FailIfStopped(options, targets.front());
        FailIfUnreachable();
        if (!unreadable.empty()) {
            // A page that cannot be read: the users not found are read one by one.
            if (log)
                Log("USERS: a page of the users list could not be read (" + unreadable +
                    "): the users not found are read one by one");
            ReadEach(targets, slots, pending, options);
            return;
        }
        page += calls.size();
    }
    // The list changed while it was read: a user not found may have moved to a page already read.
    if (changed || (unresolved > 0 && rowsSeen != static_cast<size_t>(total))) {
        ReadEach(targets, slots, pending, options);
        return;
    }
    if (unlisted && rowsSeen == static_cast<size_t>(total))
        FUnlisted = std::move(unlisted);
    for (size_t t = 0; t < targets.size(); ++t)
        if (pending[t])
            slots[t]->state = S::Missing;
}

// ---------------------------------------------------------------------------------------------
// Deciding

void TVorlanToBS2::Decide(const syncrun::TRunOptions &options, bool log) {
    LoadMarks();
    syncrun::TRunBook &book = *FBook;
    const syncrun::TEmployeeList &list = book.list;
    const syncrun::TRunSettings &settings = book.settings;
    using K = syncrun::TListEntry::TKind;
    auto wanted = [&](std::string_view nif) {
        return !options.only || options.only->count(std::string(nif)) > 0;
    };
    auto leaverToCount = [&](size_t i) {
        const emp::TEmployeeView e = list.View(i);
        return e.Inactive() && !settings.IsProtected(e.nif);
    };

    // Who is decided on, and whose users are read: those decided on (protected ones aside), and
    // the leavers the brake weighs, whichever employees this run handles.
    std::vector<uint32_t> decided, targets;
    for (size_t i = 0; i < list.Size(); ++i) {
        const syncrun::TListEntry &entry = list.Entry(i);
        if (!entry.HasRecord()) {
            if (wanted(list.Nif(i)))
                decided.push_back(static_cast<uint32_t>(i));
            continue;
        }
        // A nif listed more than once is decided on one element only.
        if (entry.superseded)
            continue;
        const std::string_view nif = list.Nif(i);
        if (wanted(nif)) {
            decided.push_back(static_cast<uint32_t>(i));
            if (!settings.IsProtected(nif))
                targets.push_back(static_cast<uint32_t>(i));
        } else if (leaverToCount(i)) {
            targets.push_back(static_cast<uint32_t>(i));
        }
    }

    // The journal, a few hundred record strings at a time.
    std::vector<bool> inJournal(decided.size(), false);
    {
        std::vector<size_t> asked;
        std::vector<std::string> dades;
        auto flush = [&] {
            const std::vector<bool> held = dmLastVorlanQuery.Holds(dades);
            for (size_t n = 0; n < asked.size(); ++n)
                inJournal[asked[n]] = held[n];
            asked.clear();
            dades.clear();
        };
        for (size_t n = 0; n < decided.size(); ++n) {
            if (list.Entry(decided[n]).kind != K::Readable)
                continue;
            asked.push_back(n);
            dades.push_back(list.View(decided[n]).RecordString());
            if (dades.size() == TdmLastVorlanQuery::kHoldsBatch)
                flush();
        }
        if (!dades.empty())
            flush();
    }

    // Two nifs may give one record string (the texts are joined with nothing between them): the
    // row the first writes is the later one's too. Only a nif that begins another can, so the
    // nifs' own index finds them.
    auto decidedAt = [&](size_t i) -> std::optional<size_t> {
        auto it = std::lower_bound(decided.begin(), decided.end(), static_cast<uint32_t>(i));
        if (it == decided.end() || *it != i)
            return std::nullopt;
        return static_cast<size_t>(it - decided.begin());
    };
    for (size_t n = 0; n < decided.size(); ++n) {
        const uint32_t i = decided[n];
        if (list.Entry(i).kind != K::Readable)
            continue;
        const std::string_view nif = list.Nif(i);
        for (size_t k = 1; k < nif.size(); ++k) {
            const auto j = list.Find(nif.substr(0, k));
            const auto m = j ? decidedAt(*j) : std::nullopt;
            if (!m || list.Entry(*j).kind != K::Readable)
                continue;
            if (list.View(*j).RecordString() == list.View(i).RecordString())
                inJournal[std::max(n, *m)] = true;
        }
    }

    // Each user read goes straight where its decision keeps it; those the brake alone weighs,
    // aside.
    FDecisions.assign(decided.size(), TDecision{});
    std::vector<TUserSlot> weighed(
        targets.size() -
        std::count_if(targets.begin(), targets.end(), [&](uint32_t i) { return decidedAt(i).has_value(); }));
    std::vector<uint32_t> weighedAt(weighed.size()); // their list indices
    std::vector<TUserSlot *> slots(targets.size());
    for (size_t t = 0, w = 0; t < targets.size(); ++t) {
        const auto n = decidedAt(targets[t]);
        if (!n)
            weighedAt[w] = targets[t];
        slots[t] = n ? &FDecisions[*n].user : &weighed[w++];
    }
    // A whole run finds its orphans among the pages it reads anyway.
    FKeepUnlisted = !options.only;
    FUnlisted.reset();
    ReadUsers(targets, slots, options, log);
    FKeepUnlisted = false;

    std::vector<std::string> losses; // nifs whose users lose their access
    std::vector<TAction> lossKinds;  // and how
    auto weigh = [&](const TDecision &d) {
        if (syncrun::RemovesAccess(d)) {
            losses.push_back(d.Nif());
            lossKinds.push_back(d.action);
        }
    };
    for (size_t n = 0; n < decided.size(); ++n) {
        const uint32_t i = decided[n];
        if (!list.Entry(i).HasRecord()) {
            FDecisions[n] = syncrun::DecideSkip(book, i);
            continue;
        }
        const TUserSlot u = FDecisions[n].user;
        const emp::TEmployeeView e = list.View(i);
        const int32_t groupId =
            !e.Inactive() && u.state == S::Exists ? CompanyGroupId(settings.GroupOf(e.GroupName())) : 0;
        FailIfUnreachable();
        FDecisions[n] = syncrun::Decide(book, i, inJournal[n], u, groupId);
        weigh(FDecisions[n]);
    }
    // The brake weighs the whole list, whichever employees this run handles.
    for (size_t w = 0; w < weighed.size(); ++w)
        weigh(syncrun::Decide(book, weighedAt[w], false, weighed[w]));

    // The orphans: decided on in a whole run (or for the nifs asked, by explain), and weighed by
    // the brake whenever orphan-action takes access away.
    const bool orphansLoseAccess = settings.orphanAction != syncrun::TOrphanAction::Report;
    if (!options.only || options.orphansOfOnly || orphansLoseAccess) {
        // A list without a usable employee (empty, or every element broken) would make everybody an
        // orphan: an upstream fault, not news about each user. Nobody is looked for then.
        book.orphansActable = false;
        for (size_t i = 0; i < list.Size() && !book.orphansActable; ++i)
            book.orphansActable = list.Entry(i).HasRecord();
        std::vector<TUserSlot> orphanUsers;
        if (book.orphansActable) {
            ReadOrphans(orphanUsers, options, log);
        } else {
            book.orphanProblem = "the employee list holds no usable employee";
            if (log && orphansLoseAccess)
                Log("ORPHANS: " + book.orphanProblem + ": orphans are not looked for this cycle");
        }
        std::set<std::string> asked;
        if (options.only)
            for (const auto &nif : *options.only)
                asked.insert(syncrun::ListedKey(nif));
        for (size_t k = 0; k < orphanUsers.size(); ++k) {
            TDecision d = syncrun::DecideOrphan(book, static_cast<uint32_t>(k), orphanUsers[k]);
            weigh(d);
            if (!options.only || (options.orphansOfOnly && asked.contains(syncrun::ListedKey(d.Nif()))))
                FDecisions.push_back(d);
        }
    }
    const syncrun::TLossKind none =
        settings.leaverAction == syncrun::TLeaverAction::Expire    ? syncrun::TLossKind::Expire
        : settings.leaverAction == syncrun::TLeaverAction::Disable ? syncrun::TLossKind::Disable
                                                                   : syncrun::TLossKind::Delete;
    book.brake = syncrun::EvaluateBrake(losses, static_cast<int32_t>(list.Size()), settings,
                                        syncrun::LossKindOf(lossKinds, none));
    syncrun::HoldDeletions(FDecisions, book.brake);
}

void TVorlanToBS2::LoadMarks() {
    FBook->marks.clear();
    for (const auto &[id, row] : dmLastVorlanQuery.LeaverRows()) {
        const auto since = dt::TryParseIso8601(row.since);
        if (!since)
            continue; // a row that cannot be read starts no grace period
        FBook->marks[id] = {*since, row.how == "expire" ? TAction::Expire : TAction::Disable};
    }
}

TVorlanToBS2::TUnlisted TVorlanToBS2::TUnlisted::Of(const TUser &usr) {
    return {usr.UserId,         usr.UserGroup.Id,   usr.Name,
            usr.UserGroup.Name, usr.ExpiryDatetime, strutil::EqualsIgnoreCaseAscii(usr.Disabled, "true")};
}

void TVorlanToBS2::ReadOrphans(std::vector<TUserSlot> &users, const syncrun::TRunOptions &options, bool log) {
    syncrun::TRunBook &book = *FBook;
    const syncrun::TEmployeeList &list = book.list;
    FOrphansRead = false;
    auto cannot = [&](const std::string &why) {
        book.orphanProblem = why;
        book.orphanIds.clear();
        users.clear();
        if (log)
            Log("ORPHANS: " + why + ": orphans cannot be found this cycle");
    };
    std::set<int32_t> companies;
    try {
        companies = syncrun::CompanyGroups(Groups(), book.settings.parentGroup);
    } catch (const std::exception &e) {
        cannot("the user groups cannot be read (" + LogText(e.what()) + ")");
        return;
    }
    // Ids are looked up as sent first, then without regard to case, among every element.
    std::unordered_set<std::string> keys;
    bool keysMade = false;
    auto listed = [&](const std::string &id) {
        if (list.Find(id))
            return true;
        if (!keysMade) {
            for (size_t i = 0; i < list.Size(); ++i)
                keys.insert(syncrun::ListedKey(list.Nif(i)));
            keysMade = true;
        }
        return keys.contains(syncrun::ListedKey(id));
    };
    std::set<std::string> seen; // a user met on two pages (the list changed between them) counts once
    auto takeUser = [&](const TUnlisted &usr) {
        const int32_t groupId = strutil::TryParseInt32(usr.groupId).value_or(0);
        if (!syncrun::IsOrphan(usr.id, groupId, companies, listed, book.settings) ||
            !seen.insert(usr.id).second)
            return;
        TUserRead read;
        read.state = S::Exists;
        read.fields = {usr.name, usr.groupName, usr.expiry, usr.disabled};
        if (read.fields.group.empty())
            for (const syncrun::TGroup &g : FGroups->Groups())
                if (g.id == groupId)
                    read.fields.group = g.name;
        read.groupId = usr.groupId;
        book.orphanIds.push_back(book.texts.Add(usr.id));
        users.push_back(book.Keep(read));
    };
    auto takeRow = [&](const json::Value &row) {
        TUser usr;
        try {
            usr.Load(row, false);
        } catch (const std::exception &) {
            return; // a row that cannot be read names no orphan
        }
        takeUser(TUnlisted::Of(usr));
    };
    if (FUnlisted) {
        // The run read the whole users list: its orphans are among the users it does not list.
        for (const TUnlisted &usr : *FUnlisted)
            takeUser(usr);
        FUnlisted.reset();
        FOrphansRead = true;
        return;
    }
    const int32_t pageSize = book.settings.pageSize;
    std::map<int32_t, int32_t> totals;
    // Pages are asked for in rounds: the first of every company group, then the rest.
    auto round = [&](const std::vector<std::pair<int32_t, int32_t>> &pages) -> bool {
        FailIfStopped(options, 0);
        std::vector<TDM_BS2API::TCall> calls;
        calls.reserve(pages.size());
        for (const auto &[group, offset] : pages)
            calls.push_back(TDM_BS2API::UsersPageCall(offset, pageSize, group));
        bool stopped = false;
        std::string unreadable;
        DM_BS2API.Send(calls, options.stopRequested, [&](size_t c, TDM_BS2API::TResult &r) {
            if (r.stopped) {
                stopped = true;
                return;
            }
            if (!unreadable.empty())
                return;
            if (!IsReadable(r)) {
                unreadable = r.Answered()
                                 ? "BioStar 2 refused its users list (HTTP " + std::to_string(r.status) +
                                       " " + Refusal(r.response) + ")"
                                 : "a page of the users list could not be read (" + LogText(r.failure) + ")";
                return;
            }
            try {
                const int32_t total = TDM_BS2API::UsersPageRows(*r.reply, takeRow);
                totals.emplace(pages[c].first, total);
            } catch (const std::exception &e) {
                unreadable = "a page of the users list could not be read (" + LogText(e.what()) + ")";
            }
        });
        if (stopped)
            FailIfStopped(options, 0);
        FailIfUnreachable();
        if (!unreadable.empty()) {
            cannot(unreadable);
            return false;
        }
        return true;
    };
    if (companies.empty()) {
        FOrphansRead = true;
        return;
    }
    std::vector<std::pair<int32_t, int32_t>> first;
    first.reserve(companies.size());
    for (int32_t g : companies)
        first.emplace_back(g, 0);
    if (!round(first))
        return;
    std::vector<std::pair<int32_t, int32_t>> rest;
    for (const auto &[group, total] : totals)
        for (int64_t offset = pageSize; offset < total; offset += pageSize)
            rest.emplace_back(group, static_cast<int32_t>(offset));
    if (!rest.empty() && !round(rest))
        return;
    FOrphansRead = true;
}

// ---------------------------------------------------------------------------------------------
// Groups

const syncrun::TGroupList &TVorlanToBS2::Groups() {
    if (!FGroups)
        ReadGroups();
    return *FGroups;
}

void TVorlanToBS2::ReadGroups() {
    FGroups.reset();
    TUserGroups list;
    TResponse r;
    const json::Value &reply = DM_BS2API.getUserGroups(r, list);
    if (!r.ok)
        throw AppError("The user groups cannot be read: " + Refusal(r));
    syncrun::TGroupList groups = syncrun::TGroupList::FromReply(reply);
    FGroupMemory.Complete(groups);
    if (!groups.KnowsEveryParent()) {
        T2UserGroups tree;
        TResponse t;
        const json::Value &legacy = DM_BS2API.BS2_getUserGroups(t, tree);
        if (!t.ok)
            throw AppError("The user groups' parents cannot be read: " + Refusal(t));
        groups.AdoptParents(syncrun::TGroupList::FromReply(legacy));
        FGroupMemory.Complete(groups);
    }
    FGroups = std::move(groups);
}

int32_t TVorlanToBS2::CompanyGroupId(std::string_view company) {
    // One failed read is enough while deciding; each write tries again.
    if (!FGroups && FGroupsUnreadable)
        return 0;
    try {
        return Groups().FindCompany(strutil::Utf8Left(FBook->settings.parentGroup, kMaxGroupNameLength),
                                    strutil::Utf8Left(std::string(company), kMaxGroupNameLength));
    } catch (const std::exception &) {
        // The write finds the group itself, and says what failed.
        FGroupsUnreadable = true;
        return 0;
    }
}

int32_t TVorlanToBS2::GroupFor(const std::string &company, std::string &failure) {
    try {
        return CreateGroup(company);
    } catch (const std::exception &e) {
        failure = e.what();
        return 0;
    }
}

bool TVorlanToBS2::GroupWasRemoved(int32_t groupId) {
    if (groupId == 0)
        return false;
    try {
        ReadGroups();
    } catch (const std::exception &) {
        return false;
    }
    return !FGroups->Has(groupId);
}

int32_t TVorlanToBS2::CreateGroup(const std::string &group_name) {
    if (!FInRun) {
        FParentGroup = TAPIRegistry::GetString(AppConfFolder, catalogue::E_user_group);
        FGroups.reset();
        FGroupMemory.Clear();
    }
    const std::string &parent = FInRun ? FBook->settings.parentGroup : FParentGroup;
    try {
        // The server keeps at most 48 characters; cut alike for lookup and creation so that a
        // long name is found again next time.
        const std::string parentName = strutil::Utf8Left(parent, kMaxGroupNameLength);
        const std::string groupName = strutil::Utf8Left(group_name, kMaxGroupNameLength);
        if (parentName.empty())
            throw AppError("The parent group name (E_user_group) is empty");
        if (groupName.empty())
            throw AppError("The user group name is empty");

        // Creates the group, reads the list again and finds it there (by the id the creation
        // returned first, then by name below its parent), or fails with the server's reason: a
        // group id 0 would put users into no group. A group made and then not found is an
        // error for the rest of the run too, never a reason to make another of that name.
        auto create = [&](const std::string &name, int32_t parentId, auto find) {
            if (FGroupMemory.CreatedButNotFound(name, parentId))
                throw AppError("The user group " + LogText(name) +
                               " was created in this run but is not listed below its parent");
            TResponse r;
            const json::Value &reply = DM_BS2API.addUserGroups(r, name, std::to_string(parentId));
            // 0: the creation returned no id (group ids start at 1).
            const int32_t made = r.ok ? syncrun::CreatedGroupId(reply).value_or(0) : 0;
            if (r.ok)
                FGroupMemory.Created(made, name, parentId);
            ReadGroups();
            int32_t id = made != 0 ? FGroups->FindCreated(made, name, parentId) : 0;
            if (id == 0)
                id = find();
            if (id == 0)
                throw AppError(!r.ok       ? Refusal(r)
                               : made != 0 ? "The user group was created (id " + std::to_string(made) +
                                                 ") but is not listed"
                                           : std::string("The user group was created but is not listed"));
            FGroupMemory.Found(name, parentId);
            return id;
        };

        int32_t parentId = Groups().FindParent(parentName);
        if (parentId == 0)
            parentId =
                create(parentName, syncrun::kTopGroupId, [&] { return FGroups->FindParent(parentName); });
        int32_t id = FGroups->FindChild(groupName, parentId);
        if (id == 0)
            id = create(groupName, parentId, [&] { return FGroups->FindChild(groupName, parentId); });
        return id;
    } catch (const std::exception &e) {
        if (!FInRun)
            FGroups.reset();
        throw AppError("Error on finging/creating User Group: " + LogText(parent) + "/" +
                       LogText(group_name) + "\r\n" + e.what());
    }
}

std::vector<std::string> TVorlanToBS2::GroupsToCreate(const syncrun::TGroupList &groups,
                                                      const std::string &parentGroup,
                                                      const std::vector<TDecision> &decisions) {
    std::vector<std::string> created;
    std::unordered_set<std::string> seen;
    const std::string parentName = strutil::Utf8Left(parentGroup, kMaxGroupNameLength);
    const int32_t parentId = groups.FindParent(parentName);
    bool parentListed = false;
    for (const auto &d : decisions) {
        if (!d.WritesUser() || parentName.empty())
            continue;
        const auto after = d.After();
        if (!after || after->group.empty())
            continue;
        if (parentId == 0 && !parentListed) {
            created.push_back(parentName);
            parentListed = true;
        }
        // A missing parent means a new, empty group tree below it: every company group is new.
        if ((parentId == 0 || groups.FindChild(after->group, parentId) == 0) &&
            seen.insert(after->group).second)
            created.push_back(after->group);
    }
    return created;
}

// ---------------------------------------------------------------------------------------------
// Applying

void TVorlanToBS2::Report(const syncrun::TRunOptions &options, const TDecision &d, const TApplied &a) {
    if (options.onApplied)
        options.onApplied(d, a);
}

void TVorlanToBS2::Count(const TApplied &a) {
    auto &c = FOutcome.counts;
    const bool ok = a.result == TApplied::TResult::Ok;
    switch (a.action) {
    case TAction::Create:
        ok ? ++c.created : ++c.writeRefused;
        break;
    case TAction::Update:
        ok ? ++c.updated : ++c.writeRefused;
        break;
    case TAction::Redate:
        ok ? ++c.redated : ++c.writeRefused;
        break;
    case TAction::Delete:
        ok ? ++c.deleted : ++c.deleteRefused;
        break;
    case TAction::Absent:
        ++c.absent;
        break;
    case TAction::Skip:
        ++c.skipped;
        break;
    case TAction::Protected:
        ++c.protectedUsers;
        break;
    case TAction::Expire:
        ok ? ++c.expired : ++c.writeRefused;
        break;
    case TAction::Unchanged:
        ++c.unchanged;
        break;
    case TAction::Held:
        ++c.held;
        break;
    case TAction::Disable:
        ok ? ++c.disabled : ++c.writeRefused;
        break;
    case TAction::Orphan:
        break;
    }
}

void TVorlanToBS2::RunJobs(std::vector<TJob> &jobs, const syncrun::TRunOptions &options, size_t batchSize) {
    using St = TJob::TStep;
    const size_t first = jobs.empty() ? 0 : jobs.front().k;
    auto finish = [](TJob &j, TApplied a, std::string line = {}) {
        if (!line.empty())
            j.lines.push_back(std::move(line));
        j.applied = std::move(a);
        j.step = St::None;
        j.done = true;
    };
    auto writeLine = [this](const TJob &j) {
        const TDecision &d = FDecisions[j.k];
        if (j.leaver == TAction::Expire)
            return "EXPIRED: id:" + d.Nif() + "/ cutDate=" + dt::FormatIsoUtc(j.usr->ExpiryDatetime);
        if (j.leaver == TAction::Disable)
            return "DISABLED: id:" + d.Nif();
        const emp::TEmployeeView e = *d.Employee();
        return std::string(d.inJournal ? "REDATED: id:" : "UPDATED: id:") + d.Nif() +
               "/ name:" + LogText(e.FullName()) +
               "/ group:" + LogText(std::string(FBook->settings.GroupOf(e.GroupName()))) +
               "/ cutDate=" + dt::FormatIsoUtc(e.Expiry(FBook->settings.incDays));
    };
    auto refusedWrite = [&](TJob &j, const TResponse &r) {
        const TDecision &d = FDecisions[j.k];
        finish(j, Refused(j.leaver != TAction::Skip ? j.leaver : d.action, r),
               LeaverErrorPrefix(j.leaver) + d.Nif() + ": " + Refusal(r));
    };
    // A create that failed; after an update that failed, the update is what failed first, and
    // what the audit names.
    auto createFailed = [&](TJob &j, const TApplied &created, std::string line) {
        if (j.refusedUpdate.empty()) {
            finish(j, created, std::move(line));
            return;
        }
        TApplied a = j.update;
        a.message = j.refusedUpdate + "; then tried as a create: " + created.code + " " + created.message;
        finish(j, std::move(a), std::move(line));
    };
    auto createdLine = [](const TUser &u) {
        return "INSERTED: id:" + u.UserId + "/ name:" + LogText(u.Name) +
               "/ group:" + LogText(u.UserGroup.Name) + "/ cutDate=" + dt::FormatIsoUtc(u.ExpiryDatetime);
    };
    auto absent = [](TJob &j, const std::string &code, const std::string &message) {
        j.lines.push_back("ABSENT: id:" + j.usr->UserId);
        j.absentByServer = true;
        j.applied = {TAction::Absent, TApplied::TResult::Ok, code, message};
        j.step = St::None;
        j.done = true;
    };

    for (;;) {
        // The requests of this round: a bulk update and a deletion per batch, one request for
        // each other job, in list order.
        struct TOwner {
            std::vector<size_t> jobs;
        };
        std::vector<TDM_BS2API::TCall> calls;
        std::vector<TOwner> owners;
        std::map<size_t, size_t> bulkOf, deleteOf; // batch -> call
        for (size_t n = 0; n < jobs.size(); ++n) {
            TJob &j = jobs[n];
            const size_t batch = (j.k - first) / batchSize;
            switch (j.step) {
            case St::None:
                continue;
            case St::Bulk:
            case St::DeleteBatch: {
                auto &of = j.step == St::Bulk ? bulkOf : deleteOf;
                if (!of.contains(batch)) {
                    of[batch] = calls.size();
                    calls.emplace_back();
                    owners.emplace_back();
                }
                owners[of[batch]].jobs.push_back(n);
                continue;
            }
            case St::Put:
                calls.push_back(TDM_BS2API::PutUserCall(*j.usr, j.flags));
                break;
            case St::Create:
                calls.push_back(TDM_BS2API::AddUserCall(*j.usr));
                break;
            case St::Delete:
                calls.push_back(TDM_BS2API::DelUsersCall({j.usr->UserId}));
                break;
            }
            owners.push_back({{n}});
        }
        if (calls.empty())
            return;
        for (const auto &[batch, c] : bulkOf) {
            std::vector<TDM_BS2API::TBulkUser> rows;
            for (size_t n : owners[c].jobs)
                rows.push_back({jobs[n].usr.get(), jobs[n].flags});
            calls[c] = TDM_BS2API::PutUsersBulkCall(rows);
        }
        for (const auto &[batch, c] : deleteOf) {
            std::vector<std::string> ids;
            for (size_t n : owners[c].jobs)
                ids.push_back(jobs[n].usr->UserId);
            calls[c] = TDM_BS2API::DelUsersCall(ids);
        }

        bool checkGroups = false;
        DM_BS2API.Send(calls, options.stopRequested, [&](size_t c, TDM_BS2API::TResult &r) {
            // Not sent, or ended in flight by a stop: the run ends before its employee, whose
            // change the next run makes (or finds made).
            if (!r.sent || r.stopped) {
                for (size_t n : owners[c].jobs) {
                    jobs[n].notSent = true;
                    jobs[n].step = St::None;
                }
                return;
            }
            TJob &one = jobs[owners[c].jobs.front()];
            switch (one.step) {
            case St::Bulk: {
                std::optional<std::vector<TDM_BS2API::TBulkRow>> rows;
                if (r.Answered())
                    rows = TDM_BS2API::BulkRows(*r.reply);
                // The unknown-route answer (HTTP 400 "103", or a 404 that is not the bulk
                // update's own "every row failed") tells a server without the route: its users are
                // written one by one for the rest of the run. Any other answer without rows
                // refuses this batch only.
                const bool noRoute =
                    !rows &&
                    ((r.Answered() && r.status == 400 && r.response.code == "103") ||
                     (r.Answered() && r.status == 404) || r.failedStatus == 404 || r.failedStatus == 405);
                if (noRoute) {
                    if (!FBulkUsers || *FBulkUsers)
                        FBulkMissingLine =
                            "USERS: BioStar 2 has no bulk user update (PUT users/bulk answered HTTP " +
                            std::to_string(r.status != 0 ? r.status : 404) + " " +
                            (r.Answered() ? Refusal(r.response) : LogText(r.failure)) +
                            "): each user is written on its own";
                    FBulkUsers = false;
                } else if (rows) {
                    FBulkUsers = true;
                }
                std::map<std::string, const TDM_BS2API::TBulkRow *> byId;
                if (rows)
                    for (const auto &row : *rows)
                        byId.emplace(row.userId, &row);
                for (size_t n : owners[c].jobs) {
                    TJob &j = jobs[n];
                    auto it = byId.find(j.usr->UserId);
                    // Without a row of its own (no answer, or none for it), the user is written alone.
                    if (it == byId.end()) {
                        j.step = St::Put;
                        continue;
                    }
                    if (it->second->code == "0") {
                        const TDecision &d = FDecisions[j.k];
                        finish(j, Ok(j.leaver != TAction::Skip ? j.leaver : d.action), writeLine(j));
                        continue;
                    }
                    TResponse refusal;
                    refusal.code = it->second->code;
                    refusal.message = it->second->message;
                    if (j.leaver == TAction::Skip && j.attempt == 0) {
                        j.groupCheck = true;
                        j.refusal = refusal;
                        checkGroups = true;
                    } else {
                        refusedWrite(j, refusal);
                    }
                }
                break;
            }
            case St::Put: {
                TJob &j = one;
                const TDecision &d = FDecisions[j.k];
                if (!r.Answered()) {
                    if (j.leaver != TAction::Skip) {
                        // Never created: a leaver gets no new user.
                        finish(j, FromFailure(j.leaver, r),
                               LeaverErrorPrefix(j.leaver) + d.Nif() + ": " + LogText(r.failure));
                    } else {
                        // The write did not reach the server, or it failed with an error status:
                        // the user is created with the values set.
                        j.refusedUpdate = RefusedUpdateText(j.usr->UserId, r);
                        j.update = FromFailure(d.action, r);
                        j.update.code = r.status != 0 ? std::to_string(r.status) : std::string();
                        j.step = St::Create;
                        j.attempt = 0;
                    }
                } else if (r.response.ok) {
                    finish(j, Ok(j.leaver != TAction::Skip ? j.leaver : d.action), writeLine(j));
                } else if (j.leaver == TAction::Skip && j.attempt == 0) {
                    j.groupCheck = true;
                    j.refusal = r.response;
                    checkGroups = true;
                } else {
                    refusedWrite(j, r.response);
                }
                break;
            }
            case St::Create: {
                TJob &j = one;
                if (!r.Answered())
                    createFailed(j, FromFailure(TAction::Create, r),
                                 "Error creating user " + j.usr->UserId + ": " + LogText(r.failure));
                else if (r.response.ok)
                    finish(j, Ok(TAction::Create), createdLine(*j.usr));
                else if (j.attempt == 0 && !j.usr->UserGroup.Name.empty()) {
                    j.groupCheck = true;
                    j.refusal = r.response;
                    checkGroups = true;
                } else {
                    createFailed(j, Refused(TAction::Create, r.response),
                                 "Error creating user " + j.usr->UserId + ": " + Refusal(r.response));
                }
                break;
            }
            case St::DeleteBatch:
                if (owners[c].jobs.size() > 1) {
                    for (size_t n : owners[c].jobs) {
                        TJob &j = jobs[n];
                        if (r.Answered() && r.response.ok)
                            finish(j, Ok(TAction::Delete), "DELETED " + j.usr->UserId);
                        else
                            // Refused as a whole: each is deleted on its own, so that the log names
                            // the one that failed.
                            j.step = St::Delete;
                    }
                    break;
                }
                // A batch of one is the deletion of one.
                [[fallthrough]];
            case St::Delete: {
                // A user already gone (the server's "user not found", or no such path) is the end
                // wanted: logged as absent.
                TJob &j = one;
                if (!r.Answered()) {
                    if (r.failedStatus == 404)
                        absent(j, "404", r.failure);
                    else
                        finish(j, FromFailure(TAction::Delete, r),
                               "Error Deleting " + j.usr->UserId + ": " + LogText(r.failure));
                } else if (r.response.ok) {
                    finish(j, Ok(TAction::Delete), "DELETED " + j.usr->UserId);
                } else if (r.response.code == "201") {
                    absent(j, r.response.code, r.response.message);
                } else {
                    finish(j, Refused(TAction::Delete, r.response),
                           "Error Deleting " + j.usr->UserId + ": " + Refusal(r.response));
                }
                break;
            }
            case St::None:
                break;
            }
        });
        if (!checkGroups)
            continue;
        // A group deleted by hand since the list was read: found or made again, and the write
        // tried once more.
        std::map<int32_t, bool> removed;
        bool reread = false;
        for (TJob &j : jobs) {
            if (!j.groupCheck)
                continue;
            j.groupCheck = false;
            const int32_t group = strutil::TryParseInt32(j.usr->UserGroup.Id).value_or(0);
            bool gone = false;
            if (group != 0) {
                if (!reread) {
                    reread = true;
                    try {
                        ReadGroups();
                    } catch (const std::exception &) {
                        FGroups.reset();
                    }
                }
                gone = FGroups && !FGroups->Has(group);
            }
            const bool create = j.step == St::Create;
            if (!gone) {
                if (create)
                    createFailed(j, Refused(TAction::Create, j.refusal),
                                 "Error creating user " + j.usr->UserId + ": " + Refusal(j.refusal));
                else
                    refusedWrite(j, j.refusal);
                continue;
            }
            std::string failure;
            const int32_t id = GroupFor(j.usr->UserGroup.Name, failure);
            if (id == 0) {
                const TDecision &d = FDecisions[j.k];
                std::string line = (create ? "Error creating user " : "Error updating user ") +
                                   j.usr->UserId + ": " + failure;
                if (create)
                    createFailed(j, FromFailure(TAction::Create, failure), std::move(line));
                else
                    finish(j, FromFailure(d.action, failure), std::move(line));
                continue;
            }
            j.usr->UserGroup.Id = std::to_string(id);
            j.attempt = 1;
            if (!create)
                j.step = St::Put;
        }
    }
}

void TVorlanToBS2::Emit(std::vector<TJob> &jobs, size_t from, size_t to, const syncrun::TRunOptions &options,
                        size_t batch) {
    auto &c = FOutcome.counts;
    const syncrun::TEmployeeList &list = FBook->list;
    const syncrun::TRunSettings &settings = FBook->settings;
    if (!FBulkMissingLine.empty()) {
        Log(FBulkMissingLine);
        FBulkMissingLine.clear();
    }
    // The lines of a decision's action, the counters and the audit line; false when nothing was
    // sent for it.
    auto applied = [&](TJob &job, const TDecision &d, const std::string &nif) {
        bool attempted = true; // a change sent to BioStar 2, for the audit trail
        switch (d.action) {
        case TAction::Protected:
            if (nif == AdministratorUserId)
                Log("SKIPPED: user " + nif + " is the BioStar 2 administrator and is not " +
                    (d.Inactive() ? "deleted" : "written"));
            else if (FProtectedLogged.insert(nif).second)
                Log("PROTECTED: id:" + nif);
            job.applied = Ok(TAction::Protected);
            attempted = false;
            break;
        case TAction::Absent:
            Log("ABSENT: id:" + nif);
            job.applied = Ok(TAction::Absent);
            attempted = false;
            break;
        case TAction::Unchanged:
            Log("UNCHANGED: id:" + nif);
            job.applied = Ok(TAction::Unchanged);
            attempted = false;
            break;
        case TAction::Orphan: // the ORPHAN line says it
            job.applied = Ok(TAction::Orphan);
            attempted = false;
            break;
        case TAction::Held: // the one BRAKE line says it
            job.applied = Ok(TAction::Held);
            attempted = false;
            if (FOutcome.brake)
                FOutcome.brake->users.push_back({nif, d.FullName(), d.Company()});
            break;
        default:
            for (const auto &line : job.lines)
                Log(line);
            break;
        }
        const bool ok = job.applied.result == TApplied::TResult::Ok;
        if (d.enable && ok &&
            (job.applied.action == TAction::Update || job.applied.action == TAction::Redate)) {
            Log("ENABLED: id:" + nif);
            ++c.enabled;
        }
        if (job.absentByServer)
            ++c.absentByServer;
        Count(job.applied);
        if (attempted)
            Report(options, d, job.applied);
        return attempted;
    };
    // What the journal keeps of users this service expired or disabled, after a decision applied.
    auto markChange = [&](const TDecision &d, const TJob &job,
                          std::vector<TdmLastVorlanQuery::TLeaverChange> &changes) {
        if (job.applied.result != TApplied::TResult::Ok)
            return;
        const std::string nif = d.Nif();
        const bool marked = d.Mark().has_value();
        const TAction a = job.applied.action;
        const bool leaving = d.orphan || d.Inactive();
        if (leaving && (a == TAction::Expire || a == TAction::Disable || a == TAction::Unchanged)) {
            if (marked)
                return;
            const bool expire = a == TAction::Expire ||
                                (a == TAction::Unchanged &&
                                 (d.orphan ? settings.orphanAction == syncrun::TOrphanAction::Expire
                                           : settings.leaverAction == syncrun::TLeaverAction::Expire));
            changes.push_back({nif, true, {dt::FormatIsoUtc(settings.now), expire ? "expire" : "disable"}});
        } else if (marked && (a == TAction::Delete || a == TAction::Absent || a == TAction::Create ||
                              (!leaving && (d.WritesUser() || a == TAction::Unchanged)))) {
            // Gone, or listed as active again: its grace period is over.
            changes.push_back({nif, false, {}});
        }
    };
    for (size_t b = from; b < to; b += batch) {
        const size_t end = std::min(to, b + batch);
        // The journal rows of the batch, in one transaction.
        std::vector<TdmLastVorlanQuery::TRecord> records;
        std::vector<int> recordOf(end - b, -1);
        for (size_t k = b; k < end; ++k) {
            const TDecision &d = FDecisions[k];
            if (!jobs[k - from].done || d.action == TAction::Skip || d.orphan)
                continue;
            if (d.inJournal || !d.incomplete) {
                recordOf[k - b] = static_cast<int>(records.size());
                records.push_back({list.View(d.index).RecordString(), d.inJournal});
            }
        }
        const std::vector<bool> recorded = dmLastVorlanQuery.Record(records);
        const std::string journalError = dmLastVorlanQuery.LastError();
        std::vector<TdmLastVorlanQuery::TLeaverChange> changes;

        for (size_t k = b; k < end; ++k) {
            TJob &job = jobs[k - from];
            if (!job.done)
                continue;
            const TDecision &d = FDecisions[k];
            const std::string nif = d.Nif();
            if (d.orphan) {
                Log("ORPHAN: id:" + nif);
                ++c.orphans;
                const bool attempted = applied(job, d, nif);
                markChange(d, job, changes);
                if (FOutcome.people)
                    FOutcome.people->orphans.push_back(
                        {nif, d.FullName(), d.Company(), syncrun::OrphanActionName(d),
                         attempted ? syncrun::ResultName(job.applied.result) : ""});
                continue;
            }
            if (d.listed > 1)
                Log(syncrun::DuplicateLine(nif));
            if (d.action == TAction::Skip) {
                // One bad record must not stop the run, or every later cycle would stop at it.
                const std::string problem = d.Problem();
                Log("SKIPPED: employee " + std::to_string(d.index + 1) + " (" + d.Label() +
                    "): " + LogText(problem));
                const TApplied skipped{TAction::Skip, TApplied::TResult::Failed, {}, problem};
                Count(skipped);
                Report(options, d, skipped);
                continue;
            }
            const emp::TEmployeeView e = list.View(d.index);
            const std::string detail = LogText(e.DetailText());
            const bool journaled = recordOf[k - b] < 0 || recorded[static_cast<size_t>(recordOf[k - b])];
            if (d.incomplete)
                Log("SKIPPED: employee " + std::to_string(d.index + 1) + " (" + d.Label() +
                    "): " + LogText(d.Problem()) + "; an inactive worker: the leaver action applies");
            if (d.inJournal) {
                if (!journaled) {
                    Log(" --> D.B. last_query set llegit=1 -> FAILED: " + journalError + " (" + nif + ")");
                    dmLastVorlanQuery.FailIfLocked();
                }
                ++c.repeated;
                Log("READ=" + detail);
            }

            applied(job, d, nif);
            markChange(d, job, changes);

            // An incomplete record is not the employee's record: it stays out of the journal.
            if (!d.inJournal && !d.incomplete) {
                if (e.Inactive()) {
                    Log("ELIM=" + detail);
                } else {
                    Log("NEW=" + detail);
                    ++c.newOrUpdated;
                }
                if (!journaled) {
                    Log(" --> D.B. last_query insert -> FAILED: " + journalError + " (" + nif + ")");
                    dmLastVorlanQuery.FailIfLocked();
                }
            }
            if (e.Inactive())
                ++c.summaryDeleted;
        }
        if (!dmLastVorlanQuery.RecordLeavers(changes)) {
            // The grace periods start (or end) at the next run that can write them.
            Log(" --> D.B. leaver_since -> FAILED: " + dmLastVorlanQuery.LastError());
            dmLastVorlanQuery.FailIfLocked();
        }
    }
}

std::string TVorlanToBS2::Where(size_t k) const {
    const TDecision &d = FDecisions[k];
    if (d.orphan)
        return "orphan " + std::to_string(d.index + 1) + " of " + std::to_string(FBook->orphanIds.size());
    return "employee " + std::to_string(d.index + 1) + " of " + std::to_string(FBook->list.Size());
}

void TVorlanToBS2::Apply(const syncrun::TRunOptions &options) {
    using St = TJob::TStep;
    const syncrun::TRunSettings &settings = FBook->settings;
    const size_t batch = std::clamp<size_t>(options.batch, 1, syncrun::kApplyBatch);
    const size_t window = batch * static_cast<size_t>(std::max(1, DM_BS2API.Connections()));
    for (size_t from = 0; from < FDecisions.size();) {
        if (from > 0 && ((options.stopRequested && options.stopRequested()) || DM_BS2API.StopRequested()))
            throw TStopRequest("Stopped on request before " + Where(from));
        const size_t to = std::min(FDecisions.size(), from + window);
        std::vector<TJob> jobs(to - from);
        for (size_t k = from; k < to; ++k) {
            TJob &j = jobs[k - from];
            j.k = k;
            j.done = true; // nothing to send, unless the action says otherwise
            const TDecision &d = FDecisions[k];
            const auto e = d.Employee();
            if (!e && !d.orphan)
                continue;
            const std::string nif = d.Nif();
            switch (d.action) {
            case TAction::Delete:
                j.usr = std::make_unique<TUser>();
                j.usr->UserId = nif;
                j.step = St::DeleteBatch;
                j.done = false;
                break;
            case TAction::Expire:
            case TAction::Disable:
                j.usr = std::make_unique<TUser>();
                j.usr->UserId = nif;
                j.leaver = d.action;
                if (d.action == TAction::Expire) {
                    j.usr->ExpiryDatetime = d.After()->expiry;
                    j.flags.expiryDatetime = true;
                } else {
                    // Only the flag: its cards, credentials and validity stay as they are.
                    j.usr->Disabled = "true";
                    j.flags.disabled = true;
                }
                j.step = FBulkUsers.value_or(true) ? St::Bulk : St::Put;
                j.done = false;
                break;
            case TAction::Create:
            case TAction::Update:
            case TAction::Redate: {
                const std::string company(settings.GroupOf(e->GroupName()));
                std::string failure;
                const int32_t groupId = GroupFor(company, failure);
                const bool create = d.action == TAction::Create;
                if (groupId == 0) {
                    j.lines.push_back((create ? "Error creating user " : "Error updating user ") + nif +
                                      ": " + failure);
                    j.applied = FromFailure(d.action, failure);
                    break;
                }
                j.usr = std::make_unique<TUser>();
                j.usr->UserId = nif;
                j.usr->Name = e->FullName();
                j.usr->UserGroup.Id = std::to_string(groupId);
                j.usr->UserGroup.Name = company;
                j.usr->ExpiryDatetime = e->Expiry(settings.incDays);
                j.flags.name = j.flags.userGroupId = j.flags.expiryDatetime = true;
                if (d.enable) {
                    j.usr->Disabled = "false";
                    j.flags.disabled = true;
                }
                j.step = create ? St::Create : FBulkUsers.value_or(true) ? St::Bulk : St::Put;
                j.done = false;
                break;
            }
            default:
                break;
            }
        }
        RunJobs(jobs, options, batch);
        // A request not sent (a stop, or a server out of reach) ends the run before its employee:
        // what was applied is written, and nothing after the first employee left out.
        size_t cut = to;
        for (size_t k = from; k < to; ++k)
            if (jobs[k - from].notSent) {
                cut = k;
                break;
            }
        for (size_t k = cut; k < to; ++k)
            if (!jobs[k - from].usr)
                jobs[k - from].done = false;
        Emit(jobs, from, to, options, batch);
        if (cut < to) {
            FailIfUnreachable();
            throw TStopRequest("Stopped on request before " + Where(cut));
        }
        FailIfUnreachable();
        from = to;
    }
}

// ---------------------------------------------------------------------------------------------
// The run and the plan

syncrun::TRunOutcome TVorlanToBS2::UpgradeBiostar2(const json::Value *JA, const std::string &_path,
                                                   TLog _procedure_missatge,
                                                   const syncrun::TRunOptions &options) {
    syncrun::TListInput input;
    if (!JA) {
        input.failure = options.missingListReason.empty() ? std::string("The employee list is missing")
                                                          : options.missingListReason;
    } else {
        try {
            input.list = syncrun::TEmployeeList::FromArray(*JA);
        } catch (const std::exception &e) {
            input.failure = e.what();
        }
    }
    return UpgradeBiostar2(std::move(input), _path, std::move(_procedure_missatge), options);
}

syncrun::TRunOutcome TVorlanToBS2::UpgradeBiostar2(syncrun::TListInput input, const std::string &_path,
                                                   TLog _procedure_missatge,
                                                   const syncrun::TRunOptions &options) {
    Inicialitza(std::move(_procedure_missatge));
    FOutcome = {};
    FOutcome.started = Now();
    const bool only = options.only.has_value();

    TAPIRegistry reg(AppConfFolder, true); // a failure here reaches the caller
    TRunScope scope(*this);
    const TUnreachableBound bound(DM_BS2API);
    bool loggedIn = false;
    try {
        // The settings are checked before the login, so that one against its rule costs no session.
        // A brake release is for the next cycle, not for a run of a few employees.
        FBook->settings = ReadRunSettings(_path, !only, FOutcome.started);
        DM_BS2API.SetConnections(FBook->settings.connections);
        LoginFromSettings();
        loggedIn = true;
        Log("Biostar2 Login - OK");

        PrepareJournal(dmLastVorlanQuery, _path, FOnLog); // created, repaired or found locked, then connected
        Log("Local D.B. - Connected");
        // A run of a few employees leaves the other rows as they are.
        if (!only) {
            if (dmLastVorlanQuery.MarkAllUnseen())
                Log(" --> D.B. last_queri set llegit=0 -> OK");
            else
                Log(" --> D.B. last_queri set llegit=0 -> FAILED: " + dmLastVorlanQuery.LastError());
        }

        if (!input.list)
            throw TListFailure(input.failure);
        FBook->list = std::move(*input.list);
        input.list.reset();
        NameCompanyGroups(_path, true);
        Decide(options, true);
        FOutcome.employees =
            only ? static_cast<int32_t>(FDecisions.size()) : static_cast<int32_t>(FBook->list.Size());
        const syncrun::TBrake &brake = FBook->brake;
        if (brake.exceeded) {
            Log(syncrun::BrakeLine(brake));
            FOutcome.brake = brake;
        }
        // A release serves one cycle, whoever it names: cleared before anything is deleted.
        if (FBook->settings.brakeRelease) {
            try {
                syncrun::ClearBrakeRelease(_path);
            } catch (const std::exception &e) {
                Log("BRAKE: " + LogText(e.what()));
            }
        }
        if (!only) {
            FOutcome.people.emplace();
            FOutcome.people->generated = FOutcome.started;
            FOutcome.people->orphanProblem = FBook->orphanProblem;
        }
        Apply(options);
        if (!only) {
            FOutcome.people->expiring =
                syncrun::ExpiringEmployees(FDecisions, FOutcome.started, syncrun::kExpiringDays);
            ForgetStaleMarks();
        }

        if (!only && !dmLastVorlanQuery.DeleteUnseen())
            Log(" --> D.B. last_query delete llegit=0 -> FAILED: " + dmLastVorlanQuery.LastError());
        const auto &c = FOutcome.counts;
        Log(" New or Updated: " + std::to_string(c.newOrUpdated) +
            " / Deleted: " + std::to_string(c.summaryDeleted) + " / Repeated: " + std::to_string(c.repeated));
        Log("VORLAN to BS2: Fi Timer\r\n");
        dmLastVorlanQuery.desconnectar();
        TResponse logout;
        loggedIn = false; // tried once, whatever the answer
        DM_BS2API.Logout(logout);
        if (!logout.ok)
            throw AppError("Error Logout");
        FOutcome.state = syncrun::TRunState::Completed;
        if (syncrun::MostWritesFailed(c)) {
            FOutcome.state = syncrun::TRunState::Failed;
            FOutcome.message = std::to_string(c.Failures()) + " of " + std::to_string(c.Attempts()) +
                               " changes to BioStar 2 were refused or not answered";
        }
    } catch (const TListFailure &e) {
        EndRun(syncrun::TRunState::Failed, e.what());
    } catch (const TStopRequest &e) {
        EndRun(syncrun::TRunState::Stopped, e.what());
    } catch (const std::exception &e) {
        // The run ends here; the journal stays connected for the next run to replace.
        EndRun(syncrun::TRunState::Failed, e.what());
    } catch (...) {
        EndRun(syncrun::TRunState::Failed, "unknown error");
    }
    // Every run that logged in logs out, however it ended. A server out of reach is not asked
    // again (the client sends nothing more), and a stop ends the request at once.
    if (loggedIn)
        CloseSession();
    FOutcome.ended = Now();
    return FOutcome;
}

syncrun::TPlan TVorlanToBS2::Plan(const json::Value *JA, const std::string &_path,
                                  const std::optional<std::set<std::string>> &only, bool groupPaths,
                                  bool asCycle) {
    if (!JA)
        throw AppError("The employee list is missing");
    if (!JA->IsArray())
        throw AppError("The employee list is not an array");
    return Plan(syncrun::TEmployeeList::FromArray(*JA, groupPaths), _path, only, groupPaths, asCycle);
}

syncrun::TPlan TVorlanToBS2::Plan(syncrun::TEmployeeList list, const std::string &_path,
                                  const std::optional<std::set<std::string>> &only, bool groupPaths,
                                  bool asCycle) {
    syncrun::TPlan plan;
    plan.generated = Now();
    TRunScope scope(*this);
    const TUnreachableBound bound(DM_BS2API);
    FBook->settings = ReadRunSettings(_path, !only || asCycle, plan.generated);
    DM_BS2API.SetConnections(FBook->settings.connections);
    LoginFromSettings();
    try {
        PlanWithSession(plan, std::move(list), _path, only, groupPaths, asCycle);
    } catch (...) {
        CloseSession();
        throw;
    }
    TResponse logout;
    DM_BS2API.Logout(logout);
    return plan;
}

void TVorlanToBS2::PlanWithSession(syncrun::TPlan &plan, syncrun::TEmployeeList list,
                                   const std::string &folder,
                                   const std::optional<std::set<std::string>> &only, bool groupPaths,
                                   bool asCycle) {
    FBook->list = std::move(list);
    dmLastVorlanQuery.connectarLectura(folder);
    NameCompanyGroups(folder, false);
    syncrun::TRunOptions options;
    options.only = only;
    // The cycle's view of some nifs: an orphan among them is decided on too.
    options.orphansOfOnly = asCycle;
    Decide(options, false);
    dmLastVorlanQuery.desconnectar();
    plan.book = FBook;
    plan.brake = FBook->brake;
    plan.decisions = std::move(FDecisions);
    plan.employees =
        only ? static_cast<int32_t>(plan.decisions.size()) : static_cast<int32_t>(FBook->list.Size());

    plan.groupsToCreate = GroupsToCreate(Groups(), FBook->settings.parentGroup, plan.decisions);
    if (groupPaths) {
        T2UserGroups tree;
        TResponse t;
        DM_BS2API.BS2_getUserGroups(t, tree);
        if (!t.ok)
            throw AppError("The user groups cannot be read: " + Refusal(t));
        for (const auto &g : tree.userGroup) {
            std::string path = g->Name;
            // The top group names itself as its parent.
            std::string parent = g->ParentId == g->Id ? std::string() : g->ParentId;
            // Bounded: a damaged tree must not loop.
            for (size_t depth = 0; depth < tree.userGroup.size() && !parent.empty() && parent != "0";
                 ++depth) {
                const T2UserGroup *up = nullptr;
                for (const auto &c : tree.userGroup)
                    if (c->Id == parent)
                        up = c.get();
                if (!up)
                    break;
                path = up->Name + " / " + path;
                parent = up->ParentId == up->Id ? std::string() : up->ParentId;
            }
            plan.groupPaths.emplace_back(g->Id, path);
        }
    }
}

void TVorlanToBS2::ForgetStaleMarks() {
    // Only once the orphans were found: a user neither listed nor an orphan has left the company
    // groups, and this service no longer acts on it.
    if (!FOrphansRead || FBook->marks.empty())
        return;
    std::set<std::string> orphans;
    for (const auto ref : FBook->orphanIds)
        orphans.emplace(FBook->texts.View(ref));
    std::vector<TdmLastVorlanQuery::TLeaverChange> changes;
    for (const auto &[id, mark] : FBook->marks)
        if (!orphans.contains(id) && !FBook->list.Lists(id))
            changes.push_back({id, false, {}});
    if (!dmLastVorlanQuery.RecordLeavers(changes))
        Log(" --> D.B. leaver_since -> FAILED: " + dmLastVorlanQuery.LastError());
}
