/*
 * Carries out the status, brake, plan, explain, report and sync commands from a filled
 * ServiceOptions: results go to out, error messages to err, and the return value is an exit code.
 * status and brake work on what is stored in the data folder. plan, explain and report share
 * RunPlanCommand, which fetches the VORLAN list, has TVorlanToBS2 make a plan and prints it. sync
 * goes further: it first makes sure that no cycle of the service is in progress, checks the names,
 * then hands the list it fetched to the module's RunCycle.
 */
#include "service/Commands.h"

#include "Generics/APIRegistry.h"
#include "Generics/AppError.h"
#include "Generics/EventLoop.h"
#include "Generics/Parameters.h"
#include "Generics/RunLock.h"
#include "Generics/StrUtils.h"
#include "bs2_api/BS2_API.h"
#include "service/RunReport.h"
#include "service/UService.h"
#include "sync/LastVorlanQuery.h"
#include "sync/PlanText.h"
#include "sync/Readiness.h"
#include "sync/RefreshCycle.h"
#include "sync/VorlanToBS2.h"
#include "vorlan_api/GetVorlanRequest.h"

#include <cctype>
#include <chrono>
#include <iostream>
#include <set>
#include <sstream>

using syncrun::TAction;
using syncrun::TDecision;

namespace {

// The system clock may tick finer than a millisecond, and chrono does not drop precision by
// itself, hence the explicit cast.
dt::TDateTime Now() {
    return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

// The nifs asked for that the list does not hold, in the order given.
std::vector<std::string> NotInList(const syncrun::TEmployeeList &employees,
                                   const std::vector<std::string> &nifs) {
    // An empty result means that all were found; a missing nif asked for twice is named twice.
    std::vector<std::string> missing;
    for (const auto &n : nifs)
        if (!employees.Lists(n))
            missing.push_back(n);
    return missing;
}

// The separator goes before an item once there is text, so {"a", "b"} with ", " gives "a, b" and
// an empty list gives "".
std::string Joined(const std::vector<std::string> &items, const char *sep) {
    std::string out;
    for (const auto &i : items)
        out += (out.empty() ? "" : sep) + i;
    return out;
}

// "disabled by this service on 2026-03-01; deleted from 2026-03-31 on (leaver-delete-after-days 30)".
std::string MarkText(const syncrun::TLeaverMark &mark, const syncrun::TRunSettings &settings) {
    // The first 10 characters of the ISO text are its date, as in 2026-03-01.
    std::string text = std::string(mark.how == TAction::Expire ? "expired" : "disabled") +
                       " by this service on " + dt::FormatIsoUtc(mark.since).substr(0, 10);
    // No end of the grace period means that the user is not going to be deleted, so the text below
    // can name the setting as 0.
    if (const auto end = syncrun::GraceEnd(mark, settings))
        return text + "; deleted from " + dt::FormatIsoUtc(*end).substr(0, 10) +
               " on (leaver-delete-after-days " + std::to_string(settings.deleteAfterDays) + ")";
    return text + "; kept (leaver-delete-after-days 0)";
}

// Tells the story of one decision from its input to its result: the list's data, the journal, the
// user in BioStar 2, the brake, then the decision and its changes. plan.book must be set. An
// orphan is not in the list, so d.index and the cut dates are used only for the others.
std::string ExplainText(const TDecision &d, const syncrun::TPlan &plan) {
    const syncrun::TEmployeeList &list = plan.book->list;
    std::ostringstream out;
    if (d.orphan)
        out << "User " << d.Nif() << ": " << d.FullName() << ", company group " << d.Company()
            << " (not in the VORLAN list: an orphan)\n";
    else
        out << "Employee " << d.Nif() << ": " << d.FullName() << ", " << d.Company() << " (element "
            << d.index + 1 << " of " << list.Size() << " in the VORLAN list)\n";
    if (!d.orphan) {
        out << "Cut dates:\n";
        // The cuts may be null; then the heading stands alone.
        if (const auto *cuts = list.Cuts(d.index))
            for (const auto &c : *cuts)
                out << "  " << c.cutDate << "  " << c.reason << "\n";
    }
    // Empty when the decision has no resulting user fields; then neither the computed expiry nor
    // the line of changes is printed.
    const auto after = d.After();
    if (d.orphan) {
        // Nothing of the list to show: the user is all there is.
    } else if (const auto e = d.Employee()) {
        const std::string latest = dt::FormatIsoUtc(e->latest).substr(0, 10);
        out << "Latest cut date: " << latest << ", reason \"" << e->reason << "\""
            << (e->Inactive() ? " (an inactive worker)" : "") << "\n";
        out << "Expiry: the last cut date " << e->cutDate << " plus E_inc_cut_date";
        // Only the decision knows the finished sum, so without it the line ends after naming its
        // two terms.
        if (after)
            out << " = " << dt::FormatIsoUtc(after->expiry);
        out << "\n";
        out << "Journal: "
            << (d.inJournal ? "holds its record string (unchanged since the last run)"
                            : "does not hold its record string (new or changed since the last run)")
            << "\n";
    } else {
        // No employee means that the element is in the list but its record could not be used;
        // Problem says why.
        out << "Record: cannot be handled (" << d.Problem() << ")\n";
    }
    using S = syncrun::TUserRead::TState;
    const syncrun::TUserRead user = d.User();
    out << "BioStar 2: ";
    switch (user.state) {
    case S::Exists: {
        // The path the plan holds for the user's group id is preferred. The group text in the
        // user's own fields stays when the plan has no entry for that id.
        std::string path = user.fields.group;
        for (const auto &[id, p] : plan.groupPaths)
            if (id == user.groupId)
                path = p;
        out << "user " << d.Nif() << " \"" << user.fields.name << "\", group " << path << ", expiry "
            << dt::FormatIsoUtc(user.fields.expiry) << (user.fields.disabled ? ", disabled" : "") << "\n";
        break;
    }
    case S::Missing:
        out << "no user " << d.Nif() << "\n";
        break;
    case S::Unknown:
        out << "the user could not be read (" << user.problem << ")\n";
        break;
    case S::NotRead:
        out << "not read\n";
        break;
    }
    if (d.incomplete)
        out << "Record: incomplete (" << d.Problem()
            << "), but an inactive worker: the leaver action applies\n";
    // The brake's figures explain a decision only where a deletion is at stake, so other actions
    // go without them.
    if (d.action == TAction::Held || d.action == TAction::Delete)
        out << "Brake: " << plan.brake.deletions << " deletions in the list, limit " << plan.brake.Limit()
            << (plan.brake.held ? ": held" : "") << "\n";
    if (const auto mark = d.Mark())
        out << "Journal: " << MarkText(*mark, plan.book->settings) << "\n";
    if (d.orphan)
        out << "Decision: orphan (" << syncrun::OrphanActionName(d) << "). " << d.Reason() << "\n";
    else
        out << "Decision: " << syncrun::ActionName(d.action) << ". " << d.Reason() << "\n";
    if (after && !d.NoChange())
        out << "Changes: " << syncrun::ChangesText(d) << "\n";
    return out.str();
}

} // namespace

// --dir wins over the installed service's folder. Callers append file names directly, so a
// separator is added unless one is there: "/srv/data" becomes "/srv/data/", while a folder that
// ends in a backslash is kept. An empty folder stays empty, as a lone "/" would mean the root.
std::string DataFolder(const ServiceOptions &options, const std::string &exeFolder) {
    std::string folder = options.dir.empty() ? runreport::InstalledDataFolder(exeFolder) : options.dir;
    if (!folder.empty() && folder.back() != '/' && folder.back() != '\\')
        folder += '/';
    return folder;
}

int RunStatusCommand(const ServiceOptions &options, const std::string &exeFolder, std::ostream &out,
                     std::ostream &err) {
    const runreport::TStatusRead read = runreport::ReadStatus(DataFolder(options, exeFolder));
    // The order of the checks matters: the status is dereferenced below only after both an error
    // and a missing file have been ruled out.
    if (!read.error.empty()) {
        err << "BS2_VORLAN status: " << read.file << ": " << read.error << std::endl;
        return runreport::kExitFailed;
    }
    if (!read.found) {
        // null keeps the output valid JSON for a script even when there is nothing to show; the
        // exit code tells the case apart.
        if (options.json)
            out << "null\n";
        else
            out << "No run recorded yet (no " << read.file << ").\n";
        return runreport::kExitNoRunRecorded;
    }
    if (options.json)
        out << read.text;
    else
        out << runreport::StatusText(*read.status, Now());
    // The exit code reflects the recorded run, not just the success of reading it, and is the same
    // with and without --json.
    return runreport::StatusExitCode(*read.status);
}

namespace {

// `text` cut to width - 1 characters and padded with blanks to `width` characters (not bytes).
std::string Column(const std::string &text, size_t width) {
    // Cutting to width - 1 leaves room for at least one blank between columns. A nif of 14
    // characters in a column of 12 becomes 11 characters and a blank. The width must be at least
    // 1, or the subtraction wraps around.
    std::string cell = strutil::Utf8Left(emp::LogText(text), width - 1);
    size_t chars = 0;
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted: "ñ" is C3 B1, two
    // bytes but one character, so "Peña" counts 4 and not 5. Padding by bytes would shift the
    // columns after it.
    for (unsigned char c : cell)
        chars += (c & 0xC0) != 0x80;
    return cell + std::string(width - chars, ' ');
}

// HeldTable and PlanTable repeat these widths (12, 10, 30, 28) for their rows; change them
// together or the headings no longer line up.
std::string TableHead() {
    return Column("nif", 12) + Column("action", 10) + Column("name", 30) + Column("company", 28);
}

// The held users as the plan shows its rows.
std::string HeldTable(const syncrun::TBrake &brake) {
    std::string out = TableHead() + "\n";
    for (const auto &u : brake.users)
        out += Column(u.nif, 12) + Column(syncrun::ActionName(TAction::Held), 10) + Column(u.name, 30) +
               Column(u.company, 28) + "\n";
    return out;
}

// Anything but y or yes is a no, whatever the case and the blanks around it. An empty line is a no
// as well, matching the [y/N] of the question.
bool Confirmed(std::istream &in) {
    std::string answer;
    // The end of the input counts as a no, so a run without a terminal or piped answer releases
    // nothing.
    if (!std::getline(in, answer))
        return false;
    answer = strutil::ToLowerAscii(strutil::Trim(answer));
    return answer == "y" || answer == "yes";
}

// The release waiting in `folder`, for people.
std::string PendingText(const std::string &folder) {
    // A release that cannot be read becomes a line of text instead of an exception, so that
    // BrakeStatus can still print the rest.
    try {
        const auto release = syncrun::ReadBrakeRelease(folder);
        if (!release)
            return "Release:       none waiting\n";
        return "Release:       waiting for the next refresh cycle: " + std::to_string(release->nifs.size()) +
               " users" +
               (release->released ? ", released " + runreport::LocalMinuteText(*release->released) : "") +
               "; BS2_VORLAN brake cancel withdraws it\n";
    } catch (const std::exception &e) {
        return "Release:       " + std::string(e.what()) + " (it releases nothing)\n";
    }
}

// Shows the held users, asks, then stores the release for the next refresh cycle; no user is
// deleted here. The status is read once, so the users stored are exactly those shown, even if a
// new status is written while the question waits.
int BrakeRelease(const ServiceOptions &options, const std::string &folder, std::istream &in,
                 std::ostream &out, std::ostream &err) {
    const char *name = "BS2_VORLAN brake release: ";
    const runreport::TReleasable what = runreport::Releasable(runreport::ReadStatus(folder));
    // Without a brake to release, what.why holds the reason.
    if (!what.brake) {
        err << name << what.why << std::endl;
        return runreport::kExitFailed;
    }
    const syncrun::TBrake &brake = *what.brake;
    out << syncrun::BrakeLine(brake) << "\n\n" << HeldTable(brake) << "\n";
    // --yes skips the question but not the table, so a script's output still shows who was
    // released.
    if (!options.yes) {
        // The question does not end its line, so it is flushed to be visible before the program
        // waits for the answer.
        out << syncrun::ReleaseQuestion(brake, what.nextRun) << " [y/N] " << std::flush;
        if (!Confirmed(in)) {
            out << "\nNothing was released." << std::endl;
            // Saying no also ends with the failure code, so a caller can tell that nothing was
            // released.
            return runreport::kExitFailed;
        }
    }
    try {
        syncrun::StoreBrakeRelease(folder, brake.users, Now());
        out << syncrun::ReleasedText(brake, what.nextRun) << std::endl;
        return runreport::kExitCompleted;
    } catch (const std::exception &e) {
        err << name << e.what() << std::endl;
        return runreport::kExitFailed;
    }
}

// Only an unreadable status is a failure. That nothing is held is a normal answer: the reason is
// printed in the place of the table and the exit code is still kExitCompleted.
int BrakeStatus(const std::string &folder, std::ostream &out, std::ostream &err) {
    const runreport::TStatusRead read = runreport::ReadStatus(folder);
    if (!read.error.empty()) {
        err << "BS2_VORLAN brake status: " << read.file << ": " << read.error << std::endl;
        return runreport::kExitFailed;
    }
    const runreport::TReleasable what = runreport::Releasable(read);
    if (what.brake) {
        out << "Brake:         " << syncrun::BrakeText(*what.brake) << "\n\n"
            << HeldTable(*what.brake) << "\n";
    } else {
        std::string why = what.why;
        // The reason is worded to follow a prefix, as in BrakeRelease, so it gets a capital to
        // stand as a sentence here. The cast to unsigned char is needed because toupper is
        // undefined for negative char values.
        why[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(why[0])));
        out << "Brake:         " << why << ".\n";
    }
    out << PendingText(folder);
    out << "Next run:      " << (what.nextRun.empty() ? std::string("not scheduled") : what.nextRun) << "\n";
    return runreport::kExitCompleted;
}

// Only a release really withdrawn counts as success. Each other outcome, exceptions included, goes
// to err and falls through to the failure code at the end.
int BrakeCancel(const std::string &folder, std::ostream &out, std::ostream &err) {
    try {
        const syncrun::TWithdrawal result = syncrun::WithdrawBrakeRelease(folder);
        std::string text = syncrun::WithdrawalText(result);
        if (result == syncrun::TWithdrawal::Withdrawn) {
            out << text << std::endl;
            return runreport::kExitCompleted;
        }
        // The text is a full sentence; without its capital and full stop it fits after the
        // command's prefix. Both edits need a text that is not empty.
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
        text.pop_back(); // the full stop
        err << "BS2_VORLAN brake cancel: " << text << std::endl;
    } catch (const std::exception &e) {
        err << "BS2_VORLAN brake cancel: " << e.what() << std::endl;
    }
    return runreport::kExitFailed;
}

} // namespace

int RunBrakeCommand(const ServiceOptions &options, const std::string &exeFolder, std::istream &in,
                    std::ostream &out, std::ostream &err) {
    const std::string folder = DataFolder(options, exeFolder);
    switch (options.brakeAction) {
    case ServiceOptions::BrakeAction::Status:
        return BrakeStatus(folder, out, err);
    case ServiceOptions::BrakeAction::Cancel:
        return BrakeCancel(folder, out, err);
    // The parser sets one of the three actions whenever the mode is Brake, so this branch stands
    // for Release.
    default:
        return BrakeRelease(options, folder, in, out, err);
    }
}

// One row per decision, in the plan's order, with the totals below. The last column is neither cut
// nor padded, since nothing follows it.
std::string PlanTable(const syncrun::TPlan &plan) {
    std::ostringstream out;
    out << "Plan made " << dt::FormatIsoUtc(plan.generated) << ": " << plan.employees << " employees\n\n";
    out << TableHead() << "changes or reason\n";
    for (const auto &d : plan.decisions)
        out << Column(d.Nif(), 12) << Column(syncrun::ShownAction(d), 10) << Column(d.FullName(), 30)
            << Column(d.Company(), 28) << emp::LogText(syncrun::ChangesText(d)) << "\n";
    out << "\nTotals: " << syncrun::TotalsText(syncrun::CountActions(plan.decisions)) << "\n";
    out << "Groups to create: " << syncrun::GroupsToCreateText(plan) << "\n";
    // An empty text means that there is nothing to tell about the brake, and the line is left out.
    if (const std::string brake = syncrun::PlanBrakeText(plan); !brake.empty())
        out << brake << "\n";
    return out.str();
}

// Writes the plan compactly with the streaming writer, then reads it back to indent it. Each Start
// call needs its matching End call, or the text would not parse at the end.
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
    // Goes through the whole table of actions, so an action that nobody has still gets its key,
    // with the value 0.
    for (TAction a : syncrun::kActions) {
        json::WriteKey(w, syncrun::ActionName(a));
        w.Int(counts[a]);
    }
    w.EndObject();
    json::WriteKey(w, "brake");
    w.StartObject();
    json::WriteKey(w, "deletions");
    w.Int(plan.brake.deletions);
    json::WriteKey(w, "limit");
    w.Int(plan.brake.Limit());
    json::WriteKey(w, "held");
    w.Bool(plan.brake.held);
    json::WriteKey(w, "released_for");
    // null says that no release applies, which the number 0 could not say clearly.
    if (plan.brake.released)
        w.Int(*plan.brake.released);
    else
        w.Null();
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
        json::WriteString(w, d.Nif());
        json::WriteKey(w, "name");
        json::WriteString(w, d.FullName());
        json::WriteKey(w, "company");
        json::WriteString(w, d.Company());
        json::WriteKey(w, "action");
        json::WriteString(w, syncrun::ShownAction(d));
        if (d.orphan) {
            // What is done with it: "report", "expire", "disable", "delete", "held", "unchanged".
            json::WriteKey(w, "orphan_action");
            json::WriteString(w, syncrun::OrphanActionName(d));
        }
        json::WriteKey(w, "reason");
        json::WriteString(w, d.Reason());
        json::WriteKey(w, "before");
        runreport::WriteUserFields(w, d.Before());
        json::WriteKey(w, "after");
        runreport::WriteUserFields(w, d.After());
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    // The document is dereferenced without a test: the text was produced just above and is
    // expected to parse.
    auto doc = json::Parse(std::string_view(sb.GetString(), sb.GetSize()));
    return json::ToPrettyText(*doc, 2) + "\n";
}

// Serves three modes that differ in what they ask for and how they print it. All of them stop at a
// plan, and an exception from any step becomes one message under the command's own name.
int RunPlanCommand(const ServiceOptions &options, TDM_BS2API &bs2api, TdmGetVorlanRequest &vorlan,
                   TdmLastVorlanQuery &journal, const std::string &exeFolder, std::ostream &out,
                   std::ostream &err) {
    const bool explain = options.mode == ServiceOptions::Mode::Explain;
    const bool report = options.mode == ServiceOptions::Mode::Report;
    const char *name = explain  ? "BS2_VORLAN explain: "
                       : report ? "BS2_VORLAN report expiring: "
                                : "BS2_VORLAN plan: ";
    try {
        const std::string folder = runreport::InstalledDataFolder(exeFolder);
        // An empty reason means that the settings are complete. Checked before the list is
        // fetched, so a missing setting is named instead of showing up as a failed request.
        if (const std::string missing = syncrun::NotConfiguredReason(); !missing.empty())
            throw AppError("not configured: " + missing);
        syncrun::TEmployeeList employees = syncrun::FetchListOrFail(vorlan, explain);
        // Stays unset when no nif was named, which means the whole list. That is also the case for
        // a report, as it has no --only.
        std::optional<std::set<std::string>> only;
        const std::vector<std::string> asked = explain ? std::vector<std::string>{options.nif} : options.only;
        if (!asked.empty()) {
            // A nif the list lacks may still be an orphan's, which explain tells about.
            if (const auto missing = NotInList(employees, asked); !missing.empty() && !explain) {
                err << name << "not in the VORLAN list: " << Joined(missing, ", ") << std::endl;
                return runreport::kExitFailed;
            }
            // The set drops duplicates, so a nif given twice is planned once.
            only = std::set<std::string>(asked.begin(), asked.end());
        }
        TVorlanToBS2 sync(bs2api, journal);
        // explain tells what the cycle does: a stored brake release counts.
        const syncrun::TPlan plan = sync.Plan(std::move(employees), folder, only, explain, explain);
        if (report) {
            // The moment of the plan serves both to choose the rows and to print them, so the two
            // agree even when midnight passes in between.
            const auto rows = syncrun::ExpiringEmployees(plan.decisions, plan.generated, options.reportDays);
            out << (options.json  ? syncrun::ExpiringJson(rows, options.reportDays, plan.generated)
                    : options.csv ? syncrun::ExpiringCsv(rows)
                                  : syncrun::ExpiringText(rows, options.reportDays, plan.generated));
        } else if (explain) {
            // No decision for the nif means that it is neither in the list nor an orphan in a
            // company group.
            if (plan.decisions.empty()) {
                err << name << "not in the VORLAN list: " << options.nif
                    << " (nor a user of a company group in BioStar 2)" << std::endl;
                return runreport::kExitFailed;
            }
            // The element decided on: of a nif listed twice, the one the run handles.
            for (const auto &d : plan.decisions)
                out << ExplainText(d, plan);
        } else {
            out << (options.json ? PlanJson(plan) : PlanTable(plan));
        }
        return runreport::kExitCompleted;
    } catch (const std::exception &e) {
        err << name << e.what() << std::endl;
        return runreport::kExitFailed;
    }
}

// Runs a real cycle limited to the named employees. The order is deliberate: the folder, the
// service's status, the lock, the settings, the list and the names are all checked before
// RunCycle, so a refusal leaves the users untouched.
int RunSyncCommand(const ServiceOptions &options, TBS2_TemplateService_Service &module,
                   TdmGetVorlanRequest &vorlan, const TAppServiceOptions &appOptions, std::ostream &out,
                   std::ostream &err) {
    const char *name = "BS2_VORLAN sync: ";
    try {
        TEventLoop loop;
        // Set before the service object is made, so that lines logged while it starts are echoed
        // too. The stream is captured by reference and has to outlive the logging.
        TAppService::SetLogEcho([&out](const std::string &line) { out << line << std::endl; });
        TAppService appService(loop, appOptions);
        const std::string folder = appService.pathServei;
        if (!appService.DataFolderProblem().empty())
            throw AppError(appService.DataFolderProblem());

        // Never beside a cycle of the service: its status says it runs, or it holds the lock.
        const std::string busy = "a refresh cycle of the service is in progress; try again when it has ended";
        // A damaged status says nothing (the lock decides); one that cannot be read stops here.
        const runreport::TStatusRead read = runreport::ReadStatus(folder);
        // A folder in which no run has been recorded gives neither found nor an error, and goes on
        // as well.
        if (!read.found && !read.error.empty())
            throw AppError(read.error);
        if (read.status) {
            const runreport::TServiceStatus &status = *read.status;
            // A live process of another program under a reused id runs no cycle.
            if (status.state == "running" && status.pid != CurrentProcessId() &&
                ProcessRunsProgram(status.pid, runreport::kServiceProgramName)) {
                err << name << busy << " (pid " << status.pid << ")" << std::endl;
                return runreport::kExitFailed;
            }
        }
        // The lock file sits beside the journal and carries its name. The lock is a local of this
        // block, so it is kept until the cycle has ended, on every way out.
        TRunLock lock(folder + TdmLastVorlanQuery::FileName + ".lock");
        // Does not wait for the lock: a busy service ends the command at once. This also catches a
        // cycle that the status did not show.
        if (!lock.TryAcquire()) {
            err << name << busy << std::endl;
            return runreport::kExitFailed;
        }

        if (const std::string missing = syncrun::NotConfiguredReason(); !missing.empty())
            throw AppError("not configured: " + missing);
        syncrun::TListInput list = syncrun::FetchList(vorlan, std::nullopt);
        if (list.noList)
            throw AppError(syncrun::NoListText(vorlan));
        // The list may be absent although noList is false; the names are then not checked here and
        // the input goes to RunCycle as it is.
        if (list.list) {
            // One unknown nif refuses the whole command, even if the others are listed, so a
            // typing error never leads to a sync of only some of them.
            if (const auto missing = NotInList(*list.list, options.only); !missing.empty()) {
                err << name << "not in the VORLAN list: " << Joined(missing, ", ") << "; nothing was changed"
                    << std::endl;
                return runreport::kExitFailed;
            }
        }

        const std::string who = Joined(options.only, " ");
        module.SetServiceFolder(folder);
        TBS2_TemplateService_Service::TCycle cycle;
        cycle.title = "sync --only " + who;
        cycle.recordsStatus = false;
        cycle.request.run.only = std::set<std::string>(options.only.begin(), options.only.end());
        // The cycle gets the very list the names were checked against, so both work from the same
        // data. The move empties list, so this has to come after the check.
        cycle.request.list = std::move(list);
        const syncrun::TRunOutcome outcome = module.RunCycle(std::move(cycle), true);
        out << syncrun::OutcomeLine("Sync of " + who, outcome, module.LastLogError()) << std::endl;
        // The outcome and the last logged error together decide the exit code, the same two values
        // the line above prints. Both are read after the cycle has ended.
        return runreport::RunExitCode(outcome, module.LastLogError());
    } catch (const std::exception &e) {
        err << name << e.what() << std::endl;
        return runreport::kExitFailed;
    }
}
