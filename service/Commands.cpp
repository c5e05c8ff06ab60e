#include "service/Commands.h"

#include "Generics/APIRegistry.h"
#include "Generics/AppError.h"
#include "Generics/EventLoop.h"
#include "Generics/Parameters.h"
#include "Generics/PrivateFile.h"
#include "Generics/RunLock.h"
#include "Generics/StrUtils.h"
#include "bs2_api/BS2_API.h"
#include "service/RunReport.h"
#include "sync/LastVorlanQuery.h"
#include "sync/RefreshCycle.h"
#include "sync/VorlanToBS2.h"
#include "vorlan_api/GetVorlanRequest.h"

#include <chrono>
#include <iostream>
#include <set>
#include <sstream>

using syncrun::TAction;
using syncrun::TDecision;

namespace {

dt::TDateTime Now() {
    return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

// A date-time of a user for people: yyyy-mm-dd hh:mm (UTC).
std::string Short(dt::TDateTime t) {
    const std::string iso = dt::FormatIsoUtc(t);
    return iso.substr(0, 10) + " " + iso.substr(11, 5);
}

// The fields a write changes, before -> after; "no change" when BioStar 2 holds them already.
std::string Changes(const TDecision &d) {
    if (!d.after)
        return d.reason;
    if (d.NoChange())
        return "no change";
    const syncrun::TUserFields none{"-", "-", dt::Unset()};
    const syncrun::TUserFields &b = d.before ? *d.before : none;
    const syncrun::TUserFields &a = *d.after;
    std::string out;
    auto add = [&](const char *what, const std::string &from, const std::string &to) {
        if (from == to)
            return;
        out += (out.empty() ? "" : "; ") + std::string(what) + ": " + from + " -> " + to;
    };
    add("name", b.name, a.name);
    add("group", b.group, a.group);
    add("expiry", d.before ? Short(b.expiry) : "-", Short(a.expiry));
    return out;
}

// The nifs asked for that the list does not hold, in the order given.
std::vector<std::string> NotInList(const json::Value &employees, const std::vector<std::string> &nifs) {
    std::set<std::string> listed;
    if (employees.IsArray())
        for (const auto &e : employees.GetArray())
            listed.insert(syncrun::ElementNif(e));
    std::vector<std::string> missing;
    for (const auto &n : nifs)
        if (!listed.count(n))
            missing.push_back(n);
    return missing;
}

std::string Joined(const std::vector<std::string> &items, const char *sep) {
    std::string out;
    for (const auto &i : items)
        out += (out.empty() ? "" : sep) + i;
    return out;
}

const json::Value *ListOrFail(TdmGetVorlanRequest &vorlan) {
    const json::Value *employees = syncrun::FetchEmployees(vorlan, std::nullopt);
    if (!employees)
        throw AppError("VORLAN sent no employee list (no EmployeesStatusResponse.Employees in its reply; " +
                       syncrun::VorlanAnswerText(vorlan.LastStatus(), vorlan.LastBody()) + ")");
    return employees;
}

std::string ExplainText(const TDecision &d, const json::Value &element, const syncrun::TPlan &plan,
                        size_t listSize) {
    std::ostringstream out;
    out << "Employee " << d.nif << ": " << d.fullName << ", " << d.company << " (element " << d.index + 1
        << " of " << listSize << " in the VORLAN list)\n";
    out << "Cut dates:\n";
    if (const json::Value *dates = json::FindFirst(element, "datesCortsCenters"); dates && dates->IsArray()) {
        for (const auto &c : dates->GetArray()) {
            const json::Value *date = json::FindFirst(c, "cutDate");
            const json::Value *reason = json::FindFirst(c, "reason");
            out << "  " << (date ? emp::MemberText(*date) : "?") << "  "
                << (reason ? emp::MemberText(*reason) : "") << "\n";
        }
    }
    if (d.employee) {
        const emp::TEmployeeRecord &e = *d.employee;
        const std::string latest = dt::FormatIsoUtc(e.latest).substr(0, 10);
        out << "Latest cut date: " << latest << ", reason \"" << e.reason << "\""
            << (e.Inactive() ? " (an inactive worker)" : "") << "\n";
        out << "Expiry: the last cut date " << e.cutDate << " plus E_inc_cut_date";
        if (d.after)
            out << " = " << dt::FormatIsoUtc(d.after->expiry);
        out << "\n";
        out << "Journal: "
            << (d.inJournal ? "holds its record string (unchanged since the last run)"
                            : "does not hold its record string (new or changed since the last run)")
            << "\n";
    } else {
        out << "Record: cannot be handled (" << d.problem << ")\n";
    }
    using S = syncrun::TUserRead::TState;
    out << "BioStar 2: ";
    switch (d.user.state) {
    case S::Exists: {
        std::string path = d.user.fields.group;
        for (const auto &[id, p] : plan.groupPaths)
            if (id == d.user.groupId)
                path = p;
        out << "user " << d.nif << " \"" << d.user.fields.name << "\", group " << path << ", expiry "
            << dt::FormatIsoUtc(d.user.fields.expiry) << "\n";
        break;
    }
    case S::Missing:
        out << "no user " << d.nif << "\n";
        break;
    case S::Unknown:
        out << "the user could not be read (" << d.user.problem << ")\n";
        break;
    case S::NotRead:
        out << "not read\n";
        break;
    }
    out << "Decision: " << syncrun::ActionName(d.action) << ". " << d.reason << "\n";
    if (d.after && !d.NoChange())
        out << "Changes: " << Changes(d) << "\n";
    return out.str();
}

} // namespace

std::string OutcomeLine(const std::string &what, const syncrun::TRunOutcome &o, const std::string &logError) {
    const auto &c = o.counts;
    std::string line = what;
    if (!o.Completed())
        line += " failed: " + o.message;
    else
        line += std::string(o.CompletedWithErrors() ? " completed with errors" : " completed") + ": " +
                std::to_string(o.employees) + " employees, created " + std::to_string(c.created) +
                ", updated " + std::to_string(c.updated) + ", redated " + std::to_string(c.redated) +
                ", deleted " + std::to_string(c.deleted) + ", skipped " + std::to_string(c.skipped) +
                ", write refused " + std::to_string(c.writeRefused) + ", delete refused " +
                std::to_string(c.deleteRefused);
    if (!logError.empty())
        line += "; the log could not be written: " + logError;
    return line;
}

int RunStatusCommand(const ServiceOptions &options, const std::string &exeFolder, std::ostream &out,
                     std::ostream &err) {
    std::string folder = options.dir.empty() ? runreport::InstalledDataFolder(exeFolder) : options.dir;
    if (!folder.empty() && folder.back() != '/' && folder.back() != '\\')
        folder += '/';
    const std::string file = folder + runreport::kStatusFileName;
    try {
        bool found = false;
        const std::string text = privatefile::ReadAll(file, found);
        if (!found) {
            if (options.json)
                out << "null\n";
            else
                out << "No run recorded yet (no " << file << ").\n";
            return runreport::kExitNoRunRecorded;
        }
        const runreport::TServiceStatus status = runreport::ParseStatus(text);
        if (options.json)
            out << text;
        else
            out << runreport::StatusText(status, Now());
        return runreport::StatusExitCode(status);
    } catch (const std::exception &e) {
        err << "BS2_VORLAN status: " << file << ": " << e.what() << std::endl;
        return runreport::kExitFailed;
    }
}

// `text` cut to width - 1 characters and padded with blanks to `width` characters (not bytes).
static std::string Column(const std::string &text, size_t width) {
    std::string cell = strutil::Utf8Left(emp::LogText(text), width - 1);
    size_t chars = 0;
    for (unsigned char c : cell)
        chars += (c & 0xC0) != 0x80;
    return cell + std::string(width - chars, ' ');
}

std::string PlanTable(const syncrun::TPlan &plan) {
    std::ostringstream out;
    out << "Plan made " << dt::FormatIsoUtc(plan.generated) << ": " << plan.employees << " employees\n\n";
    out << Column("nif", 12) << Column("action", 10) << Column("name", 30) << Column("company", 28)
        << "changes or reason\n";
    for (const auto &d : plan.decisions)
        out << Column(d.nif, 12) << Column(syncrun::ActionName(d.action), 10) << Column(d.fullName, 30)
            << Column(d.company, 28) << emp::LogText(d.after ? Changes(d) : d.reason)
            << (d.after && d.listed > 1 ? " (listed " + std::to_string(d.listed) + " times: the latest entry)"
                                        : "")
            << "\n";
    const syncrun::TActionCounts counts = syncrun::CountActions(plan.decisions);
    out << "\nTotals:";
    for (TAction a : syncrun::kActions)
        out << " " << syncrun::ActionName(a) << " " << counts[a] << (a == TAction::Protected ? "" : ",");
    out << "\nGroups to create: "
        << (plan.groupsToCreate.empty() ? "none" : Joined(plan.groupsToCreate, ", ")) << "\n";
    return out.str();
}

std::string PlanJson(const syncrun::TPlan &plan) {
    rapidjson::StringBuffer sb;
    json::Writer w(sb);
    w.StartObject();
    json::WriteKey(w, "generated");
    json::WriteString(w, dt::FormatIsoUtc(plan.generated));
    json::WriteKey(w, "employees");
    w.Int(plan.employees);
    json::WriteKey(w, "counts");
    w.StartObject();
    const syncrun::TActionCounts counts = syncrun::CountActions(plan.decisions);
    for (TAction a : syncrun::kActions) {
        json::WriteKey(w, syncrun::ActionName(a));
        w.Int(counts[a]);
    }
    w.EndObject();
    json::WriteKey(w, "groups_to_create");
    w.StartArray();
    for (const auto &g : plan.groupsToCreate)
        json::WriteString(w, g);
    w.EndArray();
    json::WriteKey(w, "actions");
    w.StartArray();
    for (const auto &d : plan.decisions) {
        w.StartObject();
        json::WriteKey(w, "nif");
        json::WriteString(w, d.nif);
        json::WriteKey(w, "name");
        json::WriteString(w, d.fullName);
        json::WriteKey(w, "company");
        json::WriteString(w, d.company);
        json::WriteKey(w, "action");
        json::WriteString(w, syncrun::ActionName(d.action));
        json::WriteKey(w, "reason");
        json::WriteString(w, d.reason);
        json::WriteKey(w, "before");
        runreport::WriteUserFields(w, d.before);
        json::WriteKey(w, "after");
        runreport::WriteUserFields(w, d.after);
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    auto doc = json::Parse(std::string_view(sb.GetString(), sb.GetSize()));
    return json::ToPrettyText(*doc, 2) + "\n";
}

int RunPlanCommand(const ServiceOptions &options, TDM_BS2API &bs2api, TdmGetVorlanRequest &vorlan,
                   TdmLastVorlanQuery &journal, const std::string &exeFolder, std::ostream &out,
                   std::ostream &err) {
    const bool explain = options.mode == ServiceOptions::Mode::Explain;
    const char *name = explain ? "BS2_VORLAN explain: " : "BS2_VORLAN plan: ";
    try {
        const std::string folder = runreport::InstalledDataFolder(exeFolder);
        const json::Value *employees = ListOrFail(vorlan);
        std::optional<std::set<std::string>> only;
        const std::vector<std::string> asked = explain ? std::vector<std::string>{options.nif} : options.only;
        if (!asked.empty()) {
            if (const auto missing = NotInList(*employees, asked); !missing.empty()) {
                err << name << "not in the VORLAN list: " << Joined(missing, ", ") << std::endl;
                return runreport::kExitFailed;
            }
            only = std::set<std::string>(asked.begin(), asked.end());
        }
        TVorlanToBS2 sync(bs2api, journal);
        const syncrun::TPlan plan = sync.Plan(employees, folder, only, explain);
        if (explain) {
            // The element decided on: of a nif listed twice, the one the run handles.
            for (const auto &d : plan.decisions)
                out << ExplainText(d, (*employees)[static_cast<rapidjson::SizeType>(d.index)], plan,
                                   employees->Size());
        } else {
            out << (options.json ? PlanJson(plan) : PlanTable(plan));
        }
        return runreport::kExitCompleted;
    } catch (const std::exception &e) {
        err << name << e.what() << std::endl;
        return runreport::kExitFailed;
    }
}

int RunSyncCommand(const ServiceOptions &options, TDM_BS2API &bs2api, TdmGetVorlanRequest &vorlan,
                   TdmLastVorlanQuery &journal, const TAppServiceOptions &appOptions, std::ostream &out,
                   std::ostream &err) {
    const char *name = "BS2_VORLAN sync: ";
    try {
        TEventLoop loop;
        TAppService::SetLogEcho([&out](const std::string &line) { out << line << std::endl; });
        TAppService appService(loop, appOptions);
        const std::string folder = appService.pathServei;

        // Never beside a cycle of the service: its status says it runs, or it holds the lock.
        const std::string busy = "a refresh cycle of the service is in progress; try again when it has ended";
        bool found = false;
        const std::string text = privatefile::ReadAll(folder + runreport::kStatusFileName, found);
        if (found) {
            try {
                const runreport::TServiceStatus status = runreport::ParseStatus(text);
                if (status.state == "running" && status.pid != CurrentProcessId() &&
                    ProcessAlive(status.pid)) {
                    err << name << busy << " (pid " << status.pid << ")" << std::endl;
                    return runreport::kExitFailed;
                }
            } catch (const std::exception &) {
                // A damaged status says nothing; the lock decides.
            }
        }
        TRunLock lock(folder + TdmLastVorlanQuery::FileName + ".lock");
        if (!lock.TryAcquire()) {
            err << name << busy << std::endl;
            return runreport::kExitFailed;
        }

        const json::Value *employees = ListOrFail(vorlan);
        if (const auto missing = NotInList(*employees, options.only); !missing.empty()) {
            err << name << "not in the VORLAN list: " << Joined(missing, ", ") << "; nothing was changed"
                << std::endl;
            return runreport::kExitFailed;
        }

        TLogFailures::BeginPeriod();
        runreport::TCycleReport report(folder);
        report.BeginAudit();
        syncrun::TRunOptions run;
        run.only = std::set<std::string>(options.only.begin(), options.only.end());
        run.onApplied = [&report](const TDecision &d, const syncrun::TApplied &a) { report.Audit(d, a); };
        const std::string who = Joined(options.only, " ");
        TAppService::GuardarLog("START sync --only " + who);
        TVorlanToBS2 sync(bs2api, journal);
        const syncrun::TRunOutcome outcome =
            sync.UpgradeBiostar2(employees, folder, &TAppService::GuardarLog, run);
        TAppService::GuardarLog("END sync --only " + who + "\r\n");
        const std::string logError = TLogFailures::LastError();
        out << OutcomeLine("Sync of " + who, outcome, logError) << std::endl;
        return runreport::RunExitCode(outcome, logError);
    } catch (const std::exception &e) {
        err << name << e.what() << std::endl;
        return runreport::kExitFailed;
    }
}
