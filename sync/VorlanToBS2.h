#pragma once

#include "Generics/DateTime.h"
#include "Generics/Json.h"
#include "sync/Decision.h"
#include "sync/EmployeeList.h"
#include "sync/Groups.h"
#include "sync/RunOutcome.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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

namespace syncrun {

// A list as a run takes it: its records, or why it has none (missing, not an array, too large,
// mostly unusable), which the run reports as its error once it has logged in.
struct TListInput {
    std::optional<TEmployeeList> list;
    std::string failure;
    bool noList = false; // the reply held no list at all
};

} // namespace syncrun

// One synchronisation run: applies the employee list of one centre to BioStar 2 users and
// company groups, using the journal to tell new, changed and unchanged employees apart.
//
// A run first decides for the whole list (journal and BioStar 2 read, nothing written): the
// users it needs come from the users list, page by page, or one by one where that costs fewer
// requests or the server refuses the list. It then applies its decisions in list order, a
// window of them at a time: updates in bulk where the server offers it, deletions in batches,
// creations one per user, several requests in flight; the log, the audit trail and the journal
// follow list order whatever order the replies come in. The plan is that first half alone.
class TVorlanToBS2 {
public:
    TVorlanToBS2(TDM_BS2API &bs2api, TdmLastVorlanQuery &lastVorlanQuery);
    ~TVorlanToBS2();
    TVorlanToBS2(const TVorlanToBS2 &) = delete;
    TVorlanToBS2 &operator=(const TVorlanToBS2 &) = delete;

    void Inicialitza(TLog procedure_missatge);
    const TLog &OnLog() const { return FOnLog; }

    // One run over the array JA (null when the list is missing), with the journal in the folder
    // _path (ending in a path separator). Only a failure to open the settings folder reaches the
    // caller; every other failure ends the run with one log line and is in the outcome.
    syncrun::TRunOutcome UpgradeBiostar2(const json::Value *JA, const std::string &_path,
                                         TLog _procedure_missatge, const syncrun::TRunOptions &options = {});
    // The same over a list already read.
    syncrun::TRunOutcome UpgradeBiostar2(syncrun::TListInput input, const std::string &_path,
                                         TLog _procedure_missatge, const syncrun::TRunOptions &options = {});

    // What a run started now would do, reading BioStar 2 (login, the users concerned, the user
    // groups, logout) and the journal read-only; nothing is written and nothing logged. With
    // `only`, what sync --only would do, unless `asCycle` asks for the cycle's view of those
    // employees (a stored brake release counts). Fails with an AppError naming what could not be
    // read.
    syncrun::TPlan Plan(const json::Value *JA, const std::string &_path,
                        const std::optional<std::set<std::string>> &only = std::nullopt,
                        bool groupPaths = false, bool asCycle = false);
    syncrun::TPlan Plan(syncrun::TEmployeeList list, const std::string &_path,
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
    // Users read one by one in one round of requests.
    static constexpr size_t kReadRound = 64;

private:
    struct TStopRequest;
    struct TRunScope;
    struct TListFailure;
    struct TJob;
    class TUnreachableBound;

    // Logs in with the stored settings; fails with "Error Login" when refused.
    void LoginFromSettings();
    // The run's settings, read once; the brake release of `folder` with `withRelease`. A value
    // that breaks its rule fails with the catalogue's message.
    syncrun::TRunSettings ReadRunSettings(const std::string &folder, bool withRelease, dt::TDateTime now);
    // A run that ends before its end: the outcome and its one error line.
    void EndRun(syncrun::TRunState state, const std::string &message) noexcept;
    // Logs out, whatever the answer: for a run or plan that ends before its end.
    void CloseSession() noexcept;
    // Fails the run once BioStar 2 left kMaxTransportFailures requests in a row unanswered.
    void FailIfUnreachable() const;
    void FailIfStopped(const syncrun::TRunOptions &options, size_t beforeIndex) const;
    // The part of a plan made with the session open.
    void PlanWithSession(syncrun::TPlan &plan, syncrun::TEmployeeList list, const std::string &folder,
                         const std::optional<std::set<std::string>> &only, bool groupPaths, bool asCycle);
    // The group names of companies of the book's list whose names BioStar 2 would cut alike
    // (NameGroups), into the run's settings; with `store` (a run, not a plan) they are logged and
    // kept in `folder`.
    void NameCompanyGroups(const std::string &folder, bool store);

    // Decides for the book's list, in order, into FDecisions; the brake over the whole list is
    // the book's (the deletions it holds are held); a stop request raises. `log` says which way
    // the users were read.
    void Decide(const syncrun::TRunOptions &options, bool log);
    // What BioStar 2 holds for each of `targets` (list indices, in order), into `slots` (one for
    // each target, where its decision keeps it).
    void ReadUsers(const std::vector<uint32_t> &targets, const std::vector<syncrun::TUserSlot *> &slots,
                   const syncrun::TRunOptions &options, bool log);
    // The orphans: the users of the company groups whose ids the list does not hold, read from the
    // users list by group, page by page, into the book (their ids) and `users`. When the server
    // refuses the list or a page cannot be read, none are found this time and the book says why
    // (and the log, with `log`).
    void ReadOrphans(std::vector<syncrun::TUserSlot> &users, const syncrun::TRunOptions &options, bool log);
    // The journal's marks of users this service expired or disabled, into the book.
    void LoadMarks();
    // At the end of a whole run: the marks of users that are neither listed nor orphans.
    void ForgetStaleMarks();
    // One by one, those of `targets` whose slot `pending` marks; clears the marks.
    void ReadEach(const std::vector<uint32_t> &targets, const std::vector<syncrun::TUserSlot *> &slots,
                  std::vector<bool> &pending, const syncrun::TRunOptions &options);
    // The user of the list's entry `index`, from its object in a reply.
    syncrun::TUserSlot UserOf(const json::Value &userObject, uint32_t index);
    syncrun::TUserSlot Unreadable(const std::string &problem);

    // The group list of the run, read at the first need and kept.
    const syncrun::TGroupList &Groups();
    // Reads the list; when its rows leave a parent unnamed (as the documented v2 search does)
    // and the run has not learnt it, also the legacy list, which names them.
    void ReadGroups();
    // The id of a company's group below the parent as the list has it; 0 when it does not exist
    // yet or the list cannot be read.
    int32_t CompanyGroupId(std::string_view company);
    // The group of a write: found, or made; 0 with the failure when it cannot be had.
    int32_t GroupFor(const std::string &company, std::string &failure);
    // Whether a group the run wrote a user into is gone from a fresh read of the list.
    bool GroupWasRemoved(int32_t groupId);

    // Applies FDecisions, a window at a time.
    void Apply(const syncrun::TRunOptions &options);
    // The requests of one window's jobs, round after round until none asks for more. A window
    // holds as many batches (options.batch) as requests are kept in flight.
    void RunJobs(std::vector<TJob> &jobs, const syncrun::TRunOptions &options, size_t batch);
    // The lines, audit lines, counters and journal rows of decisions [from, to), in order.
    void Emit(std::vector<TJob> &jobs, size_t from, size_t to, const syncrun::TRunOptions &options,
              size_t batch);
    // Where the run stands before decision k of FDecisions: "employee N of M", "orphan N of M".
    std::string Where(size_t k) const;
    void Report(const syncrun::TRunOptions &options, const syncrun::TDecision &d, const syncrun::TApplied &a);
    void Count(const syncrun::TApplied &a);
    void Log(const std::string &line) const;

    TDM_BS2API &DM_BS2API;
    TdmLastVorlanQuery &dmLastVorlanQuery;
    TLog FOnLog;
    syncrun::TRunOutcome FOutcome;
    // Within a run (or a plan): its book and decisions, group list and settings, read once.
    bool FInRun = false;
    std::shared_ptr<syncrun::TRunBook> FBook;
    std::vector<syncrun::TDecision> FDecisions;
    std::string FParentGroup; // E_user_group outside a run
    std::optional<syncrun::TGroupList> FGroups;
    syncrun::TGroupMemory FGroupMemory;     // parents learnt and groups created
    bool FGroupsUnreadable = false;         // the list could not be read while deciding
    std::set<std::string> FProtectedLogged; // protected ids already logged in this run
    // Whether the server has PUT users/bulk: unknown until the first answer, then kept for the run.
    std::optional<bool> FBulkUsers;
    std::string FBulkMissingLine; // logged once, before the window that found it out
    bool FOrphansRead = false;    // the orphans were looked for, and found (or none were there)
    // When a whole run wants its orphans: ReadUsers reads every page of the users list and keeps
    // here the users whose ids the list does not hold, so that the orphans cost no request of
    // their own. Set only when every page was read and the list did not change meanwhile.
    struct TUnlisted {
        std::string id, groupId, name, groupName;
        dt::TDateTime expiry;
        bool disabled = false;
        static TUnlisted Of(const TUser &usr);
    };
    bool FKeepUnlisted = false;
    std::optional<std::vector<TUnlisted>> FUnlisted;
};
