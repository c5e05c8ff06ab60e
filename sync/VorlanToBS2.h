#pragma once

#include "Generics/DateTime.h"
#include "Generics/Json.h"
#include "sync/Decision.h"
#include "sync/EmployeeList.h"
#include "sync/Groups.h"
#include "sync/RunOutcome.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

class TDM_BS2API;
class TdmLastVorlanQuery;
class TUser;
class TUserGroups;

// The log callback: one text line; unset means nothing is logged.
using TLog = std::function<void(const std::string &_missatge)>;

// One synchronisation run: applies the employee list of one centre to BioStar 2 users and
// company groups, using the journal to tell new, changed and unchanged employees apart.
//
// A run first decides for the whole list (journal and BioStar 2 read, nothing written), then
// applies the decisions in list order; the plan is that first half alone.
class TVorlanToBS2 {
public:
    TVorlanToBS2(TDM_BS2API &bs2api, TdmLastVorlanQuery &lastVorlanQuery);
    TVorlanToBS2(const TVorlanToBS2 &) = delete;
    TVorlanToBS2 &operator=(const TVorlanToBS2 &) = delete;

    void Inicialitza(TLog procedure_missatge);
    const TLog &OnLog() const { return FOnLog; }

    // One run over the array _JA (null when the list is missing), with the journal in the folder
    // _path (ending in a path separator). Only a failure to open the settings folder reaches the
    // caller; every other failure ends the run with one log line and is in the outcome.
    syncrun::TRunOutcome UpgradeBiostar2(const json::Value *_JA, const std::string &_path,
                                         TLog _procedure_missatge, const syncrun::TRunOptions &options = {});

    // What a run started now would do, reading BioStar 2 (login, the users concerned, the user
    // groups, logout) and the journal read-only; nothing is written and nothing logged. With
    // `only`, what sync --only would do, unless `asCycle` asks for the cycle's view of those
    // employees (a stored brake release counts). Fails with an AppError naming what could not be
    // read.
    syncrun::TPlan Plan(const json::Value *_JA, const std::string &_path,
                        const std::optional<std::set<std::string>> &only = std::nullopt,
                        bool groupPaths = false, bool asCycle = false);

    // Makes sure a user group of that name exists below the parent group E_user_group, creating
    // the parent below the top group when missing, and returns its id. Inside a run it uses the
    // run's parent group and group list; outside, it reads both.
    int32_t CreateGroup(const std::string &group_name);

    // The groups a run would create for these decisions, given the group list BioStar 2 holds:
    // the parent first when missing, then each company group not found below it, once.
    static std::vector<std::string> GroupsToCreate(const syncrun::TGroupList &groups,
                                                   const std::string &parentGroup,
                                                   const std::vector<syncrun::TDecision> &decisions);

    // The outcome of the last run.
    const syncrun::TRunOutcome &Outcome() const { return FOutcome; }
    // Counters of the last run's summary line: categories met, not successes.
    int32_t NewOrUpdated() const { return FOutcome.counts.newOrUpdated; }
    int32_t Deleted() const { return FOutcome.counts.summaryDeleted; }
    int32_t Repeated() const { return FOutcome.counts.repeated; }

    static constexpr size_t kMaxGroupNameLength = syncrun::kMaxGroupNameLength;
    // BioStar 2's own administrator: never written or deleted on behalf of an employee.
    static constexpr const char *AdministratorUserId = syncrun::TRunSettings::kAdministratorUserId;

    // Requests in a row that BioStar 2 leaves unanswered (attempts included) after which a run
    // (or a plan) gives up: any answer starts the count again.
    static constexpr int kMaxTransportFailures = 3;

private:
    struct TStopRequest;
    struct TRunScope;
    struct TListFailure;
    class TUnreachableBound;

    // Logs in with the stored settings; fails with "Error Login" when refused.
    void LoginFromSettings();
    // The run's settings, read once; the brake release of `folder` with `withRelease`. A value
    // that breaks its rule fails with the catalogue's message.
    syncrun::TRunSettings ReadRunSettings(const std::string &folder, bool withRelease, dt::TDateTime now);
    syncrun::TUserRead ReadUser(const std::string &nif);
    // A run that ends before its end: the outcome and its one error line.
    void EndRun(syncrun::TRunState state, const std::string &message) noexcept;
    // Logs out, whatever the answer: for a run or plan that ends before its end.
    void CloseSession() noexcept;
    // The part of a plan made with the session open.
    void PlanWithSession(syncrun::TPlan &plan, const json::Value &list, const std::string &folder,
                         const std::optional<std::set<std::string>> &only, bool groupPaths);
    // Fails the run once BioStar 2 left kMaxTransportFailures requests in a row unanswered.
    void FailIfUnreachable() const;
    // The group names of companies whose names BioStar 2 would cut alike (NameGroups), into the
    // run's settings; with `store` (a run, not a plan) they are logged and kept in `folder`.
    void NameCompanyGroups(const json::Value &list, const std::string &folder, bool store);
    // The list read whole; a list the run cannot take fails as a TListFailure.
    static std::vector<syncrun::TListEntry> ReadList(const json::Value &list);
    // What one decision is made from besides the run's settings. A run keeps these until it
    // applies the decision, and makes the decision again then (the rules are pure functions):
    // a list of 50,000 employees does not hold 50,000 decisions with all their texts.
    struct TDecisionInputs {
        size_t index = 0;        // in the list
        bool readable = false;   // the element gives an employee record (read again from the list)
        bool incomplete = false; // an inactive worker's record read in part
        bool inJournal = false;
        int32_t listed = 1;
        std::string problem; // why the element cannot be handled, or why its record is incomplete
        syncrun::TUserRead user;
        std::string groupId;
    };
    using TKeep = std::function<void(TDecisionInputs &&, syncrun::TDecision &&)>;
    // The decision for `element` (the list's element at in.index), whose record `employee` is
    // when readable; with a brake, a deletion it holds is held.
    static syncrun::TDecision MakeDecision(const TDecisionInputs &in, const emp::TEmployeeRecord *employee,
                                           const json::Value &element, const syncrun::TRunSettings &settings,
                                           const syncrun::TBrake *brake);
    // The decision for a kept element, its record read again as the list read it.
    static syncrun::TDecision MakeDecision(const TDecisionInputs &in, const json::Value &element,
                                           const syncrun::TRunSettings &settings,
                                           const syncrun::TBrake &brake);
    // Decides for the list, in order, handing each decision and its inputs to `keep`, and returns
    // the brake over the whole list (the decisions handed over are before it); a stop request
    // between two employees raises.
    syncrun::TBrake Decide(const json::Value &list, const syncrun::TRunSettings &settings,
                           const syncrun::TRunOptions &options, const TKeep &keep);
    // The group list of the run, read at the first need and kept.
    const syncrun::TGroupList &Groups();
    // Reads the list; when its rows leave a parent unnamed (as the documented v2 search does)
    // and the run has not learnt it, also the legacy list, which names them.
    void ReadGroups();
    // The id of a company's group below the parent as the list has it; empty when it does not
    // exist yet or the list cannot be read.
    std::string CompanyGroupId(const std::string &company);
    // Whether a group the run wrote a user into is gone from a fresh read of the list.
    bool GroupWasRemoved(const std::string &groupId);
    void Apply(const syncrun::TDecision &d, const syncrun::TRunOptions &options);
    void Report(const syncrun::TRunOptions &options, const syncrun::TDecision &d, const syncrun::TApplied &a);
    // The BioStar 2 half of applying one decision.
    syncrun::TApplied UpdateUser(bool redated, const std::string &user_id, const std::string &full_name,
                                 const std::string &group_name, dt::TDateTime expiry);
    syncrun::TApplied InsertUser(TUser &usr);
    // What the server said to an update that failed with `failure`: "PUT users/<id> answered HTTP
    // 500: <code> <message>", or "... got no answer: <failure>".
    std::string RefusedUpdateText(const std::string &user_id, const std::string &failure) const;
    syncrun::TApplied DeleteUser(const std::string &user_id);
    // Ends a leaver's validity: only the expiry is written.
    syncrun::TApplied ExpireUser(const syncrun::TDecision &d);
    // Fills a new user record with the employee's values and creates it.
    syncrun::TApplied CreateUser(const std::string &user_id, const std::string &full_name,
                                 const std::string &group_name, dt::TDateTime expiry);
    void Count(const syncrun::TApplied &a);
    void Log(const std::string &line) const;

    TDM_BS2API &DM_BS2API;
    TdmLastVorlanQuery &dmLastVorlanQuery;
    TLog FOnLog;
    syncrun::TRunOutcome FOutcome;
    // Within a run (or a plan): its settings and group list, read once.
    bool FInRun = false;
    syncrun::TRunSettings FSettings;
    std::optional<syncrun::TGroupList> FGroups;
    syncrun::TGroupMemory FGroupMemory;     // parents learnt and groups created
    bool FGroupsUnreadable = false;         // the list could not be read while deciding
    std::set<std::string> FProtectedLogged; // protected ids already logged in this run
};
