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
#include <unordered_map>
#include <unordered_set>

using emp::LogText;
using syncrun::TAction;
using syncrun::TApplied;
using syncrun::TDecision;
using syncrun::TUserRead;

namespace {

const char *const kRunErrorPrefix = "\"for JV in JA do\" ERROR: ";
const char *const kHttpErrorPrefix = "HTTPProtocolError:";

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

// A failure of a request: refused when the server answered with an error status, failed when it
// never answered or the request could not be made.
TApplied FromFailure(TAction action, const std::string &message) {
    if (message.rfind(kHttpErrorPrefix, 0) == 0)
        return {action, TApplied::TResult::Refused,
                message.substr(std::char_traits<char>::length(kHttpErrorPrefix)), message};
    return {action, TApplied::TResult::Failed, {}, message};
}

dt::TDateTime Now() {
    return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

} // namespace

std::string TVorlanToBS2::RefusedUpdateText(const std::string &user_id, const std::string &failure) const {
    std::string text = "PUT users/" + user_id;
    if (const long status = DM_BS2API.LastReplyStatus(); status != 0) {
        text += " answered HTTP " + std::to_string(status);
        const TResponse said = DM_BS2API.LastReplyResponse();
        if (!said.code.empty() || !said.message.empty())
            text += ": " + Refusal(said);
    } else {
        text += " got no answer: " + LogText(failure);
    }
    return text;
}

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
    }
    ~TRunScope() {
        sync.FInRun = false;
        sync.FGroups.reset();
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

// The run's bound on a BioStar 2 server out of reach, lifted when the run ends: the client serves
// other callers too.
class TVorlanToBS2::TUnreachableBound {
public:
    explicit TUnreachableBound(TDM_BS2API &api) : api_(api) {
        api_.ResetTransportFailures();
        api_.SetTransportFailureLimit(kMaxTransportFailures);
    }
    ~TUnreachableBound() { api_.SetTransportFailureLimit(0); }
    TUnreachableBound(const TUnreachableBound &) = delete;
    TUnreachableBound &operator=(const TUnreachableBound &) = delete;

private:
    TDM_BS2API &api_;
};

void TVorlanToBS2::FailIfUnreachable() const {
    if (DM_BS2API.TransportFailureLimitReached())
        throw AppError("BioStar 2 " +
                       std::string(DM_BS2API.LastFailureAnswered() ? "failed" : "did not answer") + " " +
                       std::to_string(kMaxTransportFailures) +
                       " requests in a row: " + LogText(DM_BS2API.LastTransportError()));
}

void TVorlanToBS2::EndRun(syncrun::TRunState state, const std::string &message) noexcept {
    FOutcome.state = state;
    FOutcome.message = message;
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

void TVorlanToBS2::NameCompanyGroups(const json::Value &list, const std::string &folder, bool store) {
    if (!list.IsArray())
        return;
    // Only names of the 48 characters kept or more can meet another company's cut name.
    std::vector<std::string> companies;
    std::unordered_set<std::string> seen;
    bool longer = false;
    for (const auto &element : list.GetArray()) {
        const json::Value *v = element.IsObject() ? json::FindFirst(element, "nameCompany") : nullptr;
        if (!v)
            continue;
        std::string company = emp::CleanText(emp::MemberText(*v));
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
    FSettings.distinctGroups = std::move(naming.distinct);
    if (!store) // a plan writes nothing, not even the log
        return;
    for (const auto &line : naming.lines)
        Log(line);
    if (naming.names != stored)
        syncrun::StoreGroupNames(folder, naming.names);
}

std::vector<syncrun::TListEntry> TVorlanToBS2::ReadList(const json::Value &list) {
    try {
        return syncrun::ReadEmployeeList(list);
    } catch (const std::exception &e) {
        throw TListFailure(e.what());
    }
}

TVorlanToBS2::TVorlanToBS2(TDM_BS2API &bs2api, TdmLastVorlanQuery &lastVorlanQuery)
    : DM_BS2API(bs2api), dmLastVorlanQuery(lastVorlanQuery) {}

void TVorlanToBS2::Inicialitza(TLog procedure_missatge) {
    FOnLog = std::move(procedure_missatge);
}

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
    s.leaverAction = catalogue::ReadText(reg, catalogue::leaver_action) == "expire"
                         ? syncrun::TLeaverAction::Expire
                         : syncrun::TLeaverAction::Delete;
    s.writeUnchanged = catalogue::ReadInteger(reg, catalogue::write_unchanged_users) != 0;
    s.brakeCount = catalogue::ReadInteger(reg, catalogue::delete_brake_count);
    s.brakePercent = catalogue::ReadInteger(reg, catalogue::delete_brake_percent);
    s.brakeMin = catalogue::ReadInteger(reg, catalogue::delete_brake_min);
    reg.CloseKey();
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

TUserRead TVorlanToBS2::ReadUser(const std::string &nif) {
    TUserRead read;
    TUser usr;
    TResponse r;
    try {
        DM_BS2API.getUser(r, usr, nif);
    } catch (const std::exception &e) {
        read.state = TUserRead::TState::Unknown;
        read.problem = LogText(e.what());
        return read;
    }
    if (r.ok && !usr.UserId.empty()) {
        read.state = TUserRead::TState::Exists;
        read.fields = {usr.Name, usr.UserGroup.Name, usr.ExpiryDatetime};
        read.groupId = usr.UserGroup.Id;
    } else if (r.ok || r.code == "201") {
        read.state = TUserRead::TState::Missing;
    } else {
        read.state = TUserRead::TState::Unknown;
        read.problem = Refusal(r);
    }
    return read;
}

TDecision TVorlanToBS2::MakeDecision(const TDecisionInputs &in, const emp::TEmployeeRecord *employee,
                                     const json::Value &element, const syncrun::TRunSettings &settings,
                                     const syncrun::TBrake *brake) {
    if (!employee)
        return syncrun::DecideSkip(in.index, element, in.problem);
    TDecision d = syncrun::Decide(in.index, *employee, in.inJournal, in.user, settings, in.groupId);
    if (in.incomplete) {
        d.incomplete = true;
        d.problem = in.problem;
        d.label = syncrun::DescribeElement(element);
    }
    if (in.listed > 1) {
        d.listed = in.listed;
        d.reason += " Listed " + std::to_string(in.listed) +
                    " times: the entry with the latest cut date is the one handled.";
    }
    if (brake)
        syncrun::HoldDeletion(d, *brake);
    return d;
}

TDecision TVorlanToBS2::MakeDecision(const TDecisionInputs &in, const json::Value &element,
                                     const syncrun::TRunSettings &settings, const syncrun::TBrake &brake) {
    if (!in.readable)
        return MakeDecision(in, nullptr, element, settings, &brake);
    const emp::TEmployeeRecord employee = syncrun::ReadAgain(element, in.incomplete, in.index);
    return MakeDecision(in, &employee, element, settings, &brake);
}

syncrun::TBrake TVorlanToBS2::Decide(const json::Value &list, const syncrun::TRunSettings &settings,
                                     const syncrun::TRunOptions &options, const TKeep &keep) {
    using S = TUserRead::TState;
    std::vector<syncrun::TListEntry> entries = ReadList(list);
    const auto &elements = list.GetArray();
    // The elements whose record strings the decisions so far will have journaled (two nifs can
    // give the same one), by the strings' hashes: the strings themselves, for a large list, would
    // be as large as the list. A hash met again is checked against its elements.
    // The list leaves one element per nif to decide on, so each user is read once.
    std::unordered_multimap<size_t, rapidjson::SizeType> journaled;
    auto journaledBefore = [&](const std::string &dades) {
        auto [from, to] = journaled.equal_range(std::hash<std::string>{}(dades));
        for (auto it = from; it != to; ++it)
            if (syncrun::ReadAgain(list[it->second], false, it->second).RecordString() == dades)
                return true;
        return false;
    };
    auto wanted = [&](const std::string &nif) { return !options.only || options.only->count(nif) > 0; };
    std::vector<std::string> losses; // nifs whose users lose their access

    for (rapidjson::SizeType i = 0; i < elements.Size(); ++i) {
        if (options.stopRequested && options.stopRequested())
            throw TStopRequest("Stopped on request before employee " + std::to_string(i + 1) + " of " +
                               std::to_string(elements.Size()));
        syncrun::TListEntry &entry = entries[i];
        const json::Value &JV = elements[i];
        TDecisionInputs in;
        in.index = i;
        if (!entry.readable) {
            if (wanted(syncrun::ElementNif(JV))) {
                in.problem = std::move(entry.problem);
                TDecision d = MakeDecision(in, nullptr, JV, settings, nullptr);
                keep(std::move(in), std::move(d));
            }
            continue;
        }
        // A nif listed more than once is decided on one element only.
        if (entry.superseded)
            continue;
        const emp::TEmployeeRecord e = syncrun::ReadAgain(JV, entry.incomplete, i);
        if (!wanted(e.nif)) {
            // The brake weighs the whole list, whichever employees this run handles.
            if (e.Inactive() && !settings.IsProtected(e.nif)) {
                const TUserRead user = ReadUser(e.nif);
                FailIfUnreachable();
                if (syncrun::RemovesAccess(syncrun::Decide(i, e, false, user, settings)))
                    losses.push_back(e.nif);
            }
            continue;
        }
        const std::string dades = e.RecordString();
        in.inJournal = !entry.incomplete && (journaledBefore(dades) || dmLastVorlanQuery.existeix(dades));
        if (!settings.IsProtected(e.nif)) {
            in.user = ReadUser(e.nif);
            FailIfUnreachable();
        }
        if (!e.Inactive() && in.user.state == S::Exists)
            in.groupId = CompanyGroupId(settings.GroupOf(e.GroupName()));
        FailIfUnreachable();
        if (entry.incomplete)
            in.problem = std::move(entry.problem);
        else
            journaled.emplace(std::hash<std::string>{}(dades), i);
        in.incomplete = entry.incomplete;
        in.listed = entry.listed;
        in.readable = true;
        TDecision d = MakeDecision(in, &e, JV, settings, nullptr);
        if (syncrun::RemovesAccess(d))
            losses.push_back(d.nif);
        keep(std::move(in), std::move(d));
    }
    return syncrun::EvaluateBrake(losses, static_cast<int32_t>(elements.Size()), settings);
}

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
    }
}

void TVorlanToBS2::Apply(const TDecision &d, const syncrun::TRunOptions &options) {
    auto &c = FOutcome.counts;
    if (d.listed > 1)
        Log(syncrun::DuplicateLine(d.nif));
    if (d.action == TAction::Skip) {
        // One bad record must not stop the run, or every later cycle would stop at it.
        Log("SKIPPED: employee " + std::to_string(d.index + 1) + " (" + d.label + "): " + LogText(d.problem));
        const TApplied skipped{TAction::Skip, TApplied::TResult::Failed, {}, d.problem};
        Count(skipped);
        Report(options, d, skipped);
        return;
    }
    const emp::TEmployeeRecord &e = *d.employee;
    const std::string dades = e.RecordString();
    const std::string detail = LogText(e.DetailText());
    if (d.incomplete)
        Log("SKIPPED: employee " + std::to_string(d.index + 1) + " (" + d.label + "): " + LogText(d.problem) +
            "; an inactive worker: the leaver action applies");

    if (d.inJournal) {
        if (!dmLastVorlanQuery.executar("update last_query set llegit=1 where dades=?;", {dades})) {
            Log(" --> D.B. last_query set llegit=1 -> FAILED: " + dmLastVorlanQuery.LastError() + " (" +
                e.nif + ")");
            dmLastVorlanQuery.FailIfLocked();
        }
        ++c.repeated;
        Log("READ=" + detail);
    }

    TApplied applied;
    bool attempted = true; // a change sent to BioStar 2, for the audit trail
    switch (d.action) {
    case TAction::Protected:
        if (e.nif == AdministratorUserId)
            Log("SKIPPED: user " + e.nif + " is the BioStar 2 administrator and is not " +
                (e.Inactive() ? "deleted" : "written"));
        else if (FProtectedLogged.insert(e.nif).second)
            Log("PROTECTED: id:" + e.nif);
        applied = Ok(TAction::Protected);
        attempted = false;
        break;
    case TAction::Absent:
        Log("ABSENT: id:" + e.nif);
        applied = Ok(TAction::Absent);
        attempted = false;
        break;
    case TAction::Unchanged:
        Log("UNCHANGED: id:" + e.nif);
        applied = Ok(TAction::Unchanged);
        attempted = false;
        break;
    case TAction::Held: // the one BRAKE line says it
        applied = Ok(TAction::Held);
        attempted = false;
        if (FOutcome.brake)
            FOutcome.brake->users.push_back({d.nif, d.fullName, d.company});
        break;
    case TAction::Delete:
        applied = DeleteUser(e.nif);
        break;
    case TAction::Expire:
        applied = ExpireUser(d);
        break;
    case TAction::Create:
        applied =
            CreateUser(e.nif, e.FullName(), FSettings.GroupOf(e.GroupName()), e.Expiry(FSettings.incDays));
        break;
    default:
        applied = UpdateUser(d.inJournal, e.nif, e.FullName(), FSettings.GroupOf(e.GroupName()),
                             e.Expiry(FSettings.incDays));
        break;
    }
    Count(applied);
    if (attempted)
        Report(options, d, applied);

    // An incomplete record is not the employee's record: it stays out of the journal.
    if (!d.inJournal && !d.incomplete) {
        if (e.Inactive()) {
            Log("ELIM=" + detail);
        } else {
            Log("NEW=" + detail);
            ++c.newOrUpdated;
        }
        if (!dmLastVorlanQuery.executar("insert into last_query (dades, llegit) values (?, 1);", {dades})) {
            Log(" --> D.B. last_query insert -> FAILED: " + dmLastVorlanQuery.LastError() + " (" + e.nif +
                ")");
            dmLastVorlanQuery.FailIfLocked();
        }
    }
    if (e.Inactive())
        ++c.summaryDeleted;
}

syncrun::TRunOutcome TVorlanToBS2::UpgradeBiostar2(const json::Value *_JA, const std::string &_path,
                                                   TLog _procedure_missatge,
                                                   const syncrun::TRunOptions &options) {
    Inicialitza(std::move(_procedure_missatge));
    FOutcome = {};
    FOutcome.started = Now();
    const bool only = options.only.has_value();
    TRunScope scope(*this);

    TAPIRegistry reg(AppConfFolder, true); // a failure here reaches the caller
    const TUnreachableBound bound(DM_BS2API);
    bool loggedIn = false;
    try {
        // The settings are checked before the login, so that one against its rule costs no session.
        // A brake release is for the next cycle, not for a run of a few employees.
        FSettings = ReadRunSettings(_path, !only, FOutcome.started);
        LoginFromSettings();
        loggedIn = true;
        Log("Biostar2 Login - OK");

        PrepareJournal(dmLastVorlanQuery, _path, FOnLog); // created, repaired or found locked, then connected
        Log("Local D.B. - Connected");
        // A run of a few employees leaves the other rows as they are.
        if (!only) {
            if (dmLastVorlanQuery.executar("update last_query set llegit=0;"))
                Log(" --> D.B. last_queri set llegit=0 -> OK");
            else
                Log(" --> D.B. last_queri set llegit=0 -> FAILED: " + dmLastVorlanQuery.LastError());
        }

        if (!_JA)
            throw TListFailure(options.missingListReason.empty() ? std::string("The employee list is missing")
                                                                 : options.missingListReason);
        NameCompanyGroups(*_JA, _path, true);
        // Each decision is kept as what it is made from, and made again when it is applied.
        std::vector<TDecisionInputs> decisions;
        if (_JA->IsArray()) // a list too large is refused before its first decision
            decisions.reserve(std::min<size_t>(_JA->Size(), syncrun::kMaxListElements));
        const syncrun::TBrake brake =
            Decide(*_JA, FSettings, options,
                   [&](TDecisionInputs &&in, TDecision &&) { decisions.push_back(std::move(in)); });
        FOutcome.employees =
            only ? static_cast<int32_t>(decisions.size()) : static_cast<int32_t>(_JA->Size());
        if (brake.exceeded) {
            Log(syncrun::BrakeLine(brake));
            FOutcome.brake = brake;
        }
        // A release serves one cycle, whoever it names: cleared before anything is deleted.
        if (FSettings.brakeRelease) {
            try {
                syncrun::ClearBrakeRelease(_path);
            } catch (const std::exception &e) {
                Log("BRAKE: " + LogText(e.what()));
            }
        }
        for (size_t k = 0; k < decisions.size(); ++k) {
            if (k > 0 && options.stopRequested && options.stopRequested())
                throw TStopRequest("Stopped on request before employee " +
                                   std::to_string(decisions[k].index + 1) + " of " +
                                   std::to_string(_JA->Size()));
            const TDecisionInputs in = std::move(decisions[k]);
            Apply(MakeDecision(in, (*_JA)[static_cast<rapidjson::SizeType>(in.index)], FSettings, brake),
                  options);
            FailIfUnreachable();
        }

        if (!only && !dmLastVorlanQuery.executar("delete from last_query where llegit=0;"))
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

syncrun::TPlan TVorlanToBS2::Plan(const json::Value *_JA, const std::string &_path,
                                  const std::optional<std::set<std::string>> &only, bool groupPaths,
                                  bool asCycle) {
    syncrun::TPlan plan;
    plan.generated = Now();
    if (!_JA)
        throw AppError("The employee list is missing");
    if (!_JA->IsArray())
        throw AppError("The employee list is not an array");
    const TUnreachableBound bound(DM_BS2API);
    TRunScope scope(*this);
    FSettings = ReadRunSettings(_path, !only || asCycle, plan.generated);
    LoginFromSettings();
    try {
        PlanWithSession(plan, *_JA, _path, only, groupPaths);
    } catch (...) {
        CloseSession();
        throw;
    }
    TResponse logout;
    DM_BS2API.Logout(logout);
    return plan;
}

void TVorlanToBS2::PlanWithSession(syncrun::TPlan &plan, const json::Value &list, const std::string &folder,
                                   const std::optional<std::set<std::string>> &only, bool groupPaths) {
    const json::Value *_JA = &list;
    dmLastVorlanQuery.connectarLectura(folder);
    NameCompanyGroups(list, folder, false);
    syncrun::TRunOptions options;
    options.only = only;
    plan.brake = Decide(*_JA, FSettings, options,
                        [&](TDecisionInputs &&, TDecision &&d) { plan.decisions.push_back(std::move(d)); });
    syncrun::HoldDeletions(plan.decisions, plan.brake);
    dmLastVorlanQuery.desconnectar();
    plan.employees = only ? static_cast<int32_t>(plan.decisions.size()) : static_cast<int32_t>(_JA->Size());

    plan.groupsToCreate = GroupsToCreate(Groups(), FSettings.parentGroup, plan.decisions);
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

std::vector<std::string> TVorlanToBS2::GroupsToCreate(const syncrun::TGroupList &groups,
                                                      const std::string &parentGroup,
                                                      const std::vector<TDecision> &decisions) {
    std::vector<std::string> created;
    std::unordered_set<std::string> seen;
    const std::string parentName = strutil::Utf8Left(parentGroup, kMaxGroupNameLength);
    const int32_t parentId = groups.FindParent(parentName);
    bool parentListed = false;
    for (const auto &d : decisions) {
        if (!d.WritesUser() || d.after->group.empty() || parentName.empty())
            continue;
        if (parentId == 0 && !parentListed) {
            created.push_back(parentName);
            parentListed = true;
        }
        // A missing parent means a new, empty group tree below it: every company group is new.
        if ((parentId == 0 || groups.FindChild(d.after->group, parentId) == 0) &&
            seen.insert(d.after->group).second)
            created.push_back(d.after->group);
    }
    return created;
}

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

std::string TVorlanToBS2::CompanyGroupId(const std::string &company) {
    // One failed read is enough while deciding; each write tries again.
    if (!FGroups && FGroupsUnreadable)
        return {};
    try {
        const int32_t id = Groups().FindCompany(strutil::Utf8Left(FSettings.parentGroup, kMaxGroupNameLength),
                                                strutil::Utf8Left(company, kMaxGroupNameLength));
        return id == 0 ? std::string() : std::to_string(id);
    } catch (const std::exception &) {
        // The write finds the group itself, and says what failed.
        FGroupsUnreadable = true;
        return {};
    }
}

bool TVorlanToBS2::GroupWasRemoved(const std::string &groupId) {
    const auto id = strutil::TryParseInt32(groupId);
    if (!id)
        return false;
    try {
        ReadGroups();
    } catch (const std::exception &) {
        return false;
    }
    return !FGroups->Has(*id);
}

int32_t TVorlanToBS2::CreateGroup(const std::string &group_name) {
    if (!FInRun) {
        FSettings.parentGroup = TAPIRegistry::GetString(AppConfFolder, catalogue::E_user_group);
        FGroups.reset();
        FGroupMemory.Clear();
    }
    const std::string &parent = FSettings.parentGroup;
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

TApplied TVorlanToBS2::UpdateUser(bool redated, const std::string &user_id, const std::string &full_name,
                                  const std::string &group_name, dt::TDateTime expiry) {
    const TAction action = redated ? TAction::Redate : TAction::Update;
    for (int attempt = 0;; ++attempt) {
        int32_t groupId = 0;
        try {
            groupId = CreateGroup(group_name);
        } catch (const std::exception &e) {
            Log("Error updating user " + user_id + ": " + e.what());
            return FromFailure(action, e.what());
        }
        auto usr = std::make_unique<TUser>();
        usr->UserId = user_id;
        usr->Name = full_name;
        usr->UserGroup.Id = std::to_string(groupId);
        usr->UserGroup.Name = group_name;
        usr->ExpiryDatetime = expiry;
        TResponse r;
        try {
            DM_BS2API.putUser(r, *usr, true, false, false, true, false, false, true);
        } catch (const std::exception &e) {
            // The write did not reach the server, or it failed with an error status: create the
            // user with the values set.
            const TApplied update = FromFailure(action, e.what());
            const long status = DM_BS2API.LastReplyStatus();
            const std::string refused = RefusedUpdateText(user_id, e.what());
            usr->UserId = user_id;
            const TApplied created = InsertUser(*usr);
            if (created.result == TApplied::TResult::Ok)
                return created;
            // Neither went through: the update is what failed first, and what the audit names.
            return {action, update.result, status != 0 ? std::to_string(status) : std::string(),
                    refused + "; then tried as a create: " + created.code + " " + created.message};
        }
        if (r.ok) {
            Log(std::string(redated ? "REDATED: id:" : "UPDATED: id:") + user_id +
                "/ name:" + LogText(full_name) + "/ group:" + LogText(group_name) +
                "/ cutDate=" + dt::FormatIsoUtc(expiry));
            return Ok(action);
        }
        // A group deleted by hand since the list was read: found or made again, written once more.
        if (attempt == 0 && GroupWasRemoved(usr->UserGroup.Id))
            continue;
        Log("Error updating user " + user_id + ": " + Refusal(r));
        return Refused(action, r);
    }
}

TApplied TVorlanToBS2::CreateUser(const std::string &user_id, const std::string &full_name,
                                  const std::string &group_name, dt::TDateTime expiry) {
    int32_t groupId = 0;
    try {
        groupId = CreateGroup(group_name);
    } catch (const std::exception &e) {
        Log("Error creating user " + user_id + ": " + e.what());
        return FromFailure(TAction::Create, e.what());
    }
    auto usr = std::make_unique<TUser>();
    usr->UserId = user_id;
    usr->Name = full_name;
    usr->UserGroup.Id = std::to_string(groupId);
    usr->UserGroup.Name = group_name;
    usr->ExpiryDatetime = expiry;
    return InsertUser(*usr);
}

TApplied TVorlanToBS2::InsertUser(TUser &usr) {
    try {
        for (int attempt = 0;; ++attempt) {
            try {
                TResponse r;
                DM_BS2API.addUser(r, usr);
                if (r.ok) {
                    Log("INSERTED: id:" + usr.UserId + "/ name:" + LogText(usr.Name) + "/ group:" +
                        LogText(usr.UserGroup.Name) + "/ cutDate=" + dt::FormatIsoUtc(usr.ExpiryDatetime));
                    return Ok(TAction::Create);
                }
                // A group deleted by hand since the list was read: found or made again, once.
                if (attempt == 0 && !usr.UserGroup.Name.empty() && GroupWasRemoved(usr.UserGroup.Id)) {
                    usr.UserGroup.Id = std::to_string(CreateGroup(usr.UserGroup.Name));
                    continue;
                }
                Log("Error creating user " + usr.UserId + ": " + Refusal(r));
                return Refused(TAction::Create, r);
            } catch (const std::exception &e) {
                Log("Error creating user " + usr.UserId + ": " + LogText(e.what()));
                return FromFailure(TAction::Create, e.what());
            }
        }
    } catch (const std::exception &e) {
        throw AppError("Error on updating/creating user " + usr.UserId + ": " + e.what());
    }
}

TApplied TVorlanToBS2::ExpireUser(const TDecision &d) {
    TUser usr;
    usr.UserId = d.nif;
    usr.ExpiryDatetime = d.after->expiry;
    TResponse r;
    try {
        DM_BS2API.putUser(r, usr, false, false, false, false, false, false, true);
    } catch (const std::exception &e) {
        // Never created: a leaver gets no new user.
        Log("Error expiring user " + d.nif + ": " + LogText(e.what()));
        return FromFailure(TAction::Expire, e.what());
    }
    if (!r.ok) {
        Log("Error expiring user " + d.nif + ": " + Refusal(r));
        return Refused(TAction::Expire, r);
    }
    Log("EXPIRED: id:" + d.nif + "/ cutDate=" + dt::FormatIsoUtc(usr.ExpiryDatetime));
    return Ok(TAction::Expire);
}

TApplied TVorlanToBS2::DeleteUser(const std::string &user_id) {
    // A user already gone (the server's "user not found", or no such path) is the end wanted:
    // logged as absent. Any other failure is logged and the run goes on with the next employee.
    auto absent = [&](const std::string &code, const std::string &message) {
        Log("ABSENT: id:" + user_id);
        ++FOutcome.counts.absentByServer;
        return TApplied{TAction::Absent, TApplied::TResult::Ok, code, message};
    };
    TResponse r;
    try {
        DM_BS2API.delUser(r, user_id);
    } catch (const std::exception &e) {
        const std::string message = e.what();
        if (message == std::string(kHttpErrorPrefix) + "404")
            return absent("404", message);
        Log("Error Deleting " + user_id + ": " + LogText(message));
        return FromFailure(TAction::Delete, message);
    }
    if (r.ok) {
        Log("DELETED " + user_id);
        return Ok(TAction::Delete);
    }
    if (r.code == "201")
        return absent(r.code, r.message);
    Log("Error Deleting " + user_id + ": " + Refusal(r));
    return Refused(TAction::Delete, r);
}
