/*
 * Turns the outcome of a cycle into an alert and hands it to the ways set, a program and mail.
 * AfterCycle reads the stored alert state, has syncrun::NextAlert derive the step, words it
 * through MakeAlert, delivers it and stores the next state, which also remembers an alert that no
 * way took. RunAlertTestCommand shares the settings and Deliver but builds its own alert and
 * leaves the stored state alone. A way that fails becomes a line and a flag in TDelivery, so the
 * next way still gets its turn.
 */
#include "service/Alerts.h"

#include "Generics/APIRegistry.h"
#include "Generics/AppError.h"
#include "Generics/Crypt.h"
#include "Generics/Parameters.h"
#include "Generics/PrivateFile.h"
#include "Generics/SettingsCatalogue.h"
#include "Generics/StrUtils.h"
#include "Generics/SubProcess.h"
#include "service/AlertPlatform.h"
#include "service/Commands.h"
#include "service/RunReport.h"
#include "sync/Brake.h"

#include <chrono>
#include <exception>
#include <memory>
#include <ostream>

namespace alerts {

using syncrun::TAlertKind;

namespace {

constexpr size_t kQuotedErrorChars = 200; // of the alert program's standard error, in the log

dt::TDateTime Now() {
    // The system clock may tick finer than a millisecond, and chrono does not drop digits
    // implicitly, so the cut is spelled out.
    return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

std::string Readable(dt::TDateTime t) {
    const std::string iso = dt::FormatIsoUtc(t);
    // Relies on fixed positions, the date in characters 0 to 9 and the time in 11 to 18:
    // "2024-03-05T07:08:09.123Z" becomes "2024-03-05 07:08:09 UTC".
    return iso.substr(0, 10) + " " + iso.substr(11, 8) + " UTC";
}

// The separator goes before each item but the first: "a" and "b" give "a, b", and an empty list
// gives an empty string.
std::string Joined(const std::vector<std::string> &items) {
    std::string out;
    for (const auto &i : items)
        out += (out.empty() ? "" : ", ") + i;
    return out;
}

std::string FirstLine(const std::string &text) {
    // Without a line break find_first_of gives npos and the whole text is taken. Text that opens
    // with a line break gives an empty string, and RunCommand then logs the exit code alone.
    std::string line = strutil::Trim(text.substr(0, text.find_first_of("\r\n")));
    return strutil::Utf8Left(line, kQuotedErrorChars);
}

// Failures and holds are worded from the new step and the outcome. A recovery is worded from
// `last`, because only the earlier state tells which problem has ended and when it began.
std::string Cause(const syncrun::TAlertStep &step, const syncrun::TAlertState &last,
                  const syncrun::TRunOutcome &outcome) {
    switch (step.alert) {
    case TAlertKind::Failed: {
        std::string why = outcome.message.empty() ? "no reason given" : outcome.message;
        // The count is that of the next state. With 3 failures the text is "3 cycles failed in a
        // row, the last: ..."; a single failure gives the bare reason.
        if (step.next.failures > 1)
            return std::to_string(step.next.failures) + " cycles failed in a row, the last: " + why;
        return why;
    }
    case TAlertKind::Held:
        return outcome.brake ? syncrun::BrakeText(*outcome.brake) : "the deletion brake held the deletions";
    case TAlertKind::Recovered: {
        std::string cause = last.open == TAlertKind::Held ? "the deletion brake holds no deletions any more"
                                                          : "the cycle completed again";
        // Only a recovery from failed cycles has a count to tell: 1 gives "after 1 failed cycle",
        // 3 gives "after 3 failed cycles". The end of a hold skips this.
        if (last.open == TAlertKind::Failed && last.failures > 0)
            cause +=
                " after " + std::to_string(last.failures) + " failed cycle" + (last.failures == 1 ? "" : "s");
        if (last.since)
            cause += " (the problem began " + Readable(*last.since) + ")";
        return cause;
    }
    case TAlertKind::None:
        break;
    }
    return "";
}

// These phrases go into the subject, the body and the log line of the alert program, so a new
// wording changes all three.
const char *StateText(TAlertKind kind) {
    switch (kind) {
    case TAlertKind::Failed:
        return "cycle failed";
    case TAlertKind::Held:
        return "deletions held";
    case TAlertKind::Recovered:
        return "recovered";
    case TAlertKind::None:
        break;
    }
    return "";
}

std::string ReadCenter() {
    try {
        return TAPIRegistry::GetString(AppConfFolder, catalogue::E_num_center);
    } catch (const std::exception &) {
        // The centre only completes the default site name, so a failed read shortens that name and
        // does not stop the alert.
        return {};
    }
}

// Runs the program once and adds one line on how it went. Only an exit code of 0 counts as
// delivered; every other end, an exception included, reaches the last statement and marks the
// delivery incomplete.
void RunCommand(const TAlertSettings &settings, const TAlert &alert, const std::string &statusJson,
                const std::vector<std::pair<std::string, std::string>> &environment,
                const TAlertOptions &options, TDelivery &delivery) {
    const std::string &program = settings.command;
    subprocess::TRunOptions run;
    run.timeout = options.commandTimeout;
    run.cancel = options.cancel;
    run.input = statusJson;
    run.environment = environment;
    try {
        // The argument list is empty: what the program learns of the alert comes through its
        // input, the status JSON, and its environment.
        const subprocess::TRunResult r = subprocess::Run(program, {}, run);
        // Time-out and cancellation are tested before the exit code, which means nothing for a
        // program that did not end by itself.
        if (r.timedOut) {
            const auto ms = options.commandTimeout.count();
            // Whole seconds are printed as such: 60000 ms reads "60 s", while 1500 ms stays "1500
            // ms".
            delivery.lines.push_back(
                "ALERT ERROR: command " + program + " did not end within " +
                (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms") +
                " and was ended");
        } else if (r.cancelled) {
            delivery.lines.push_back("ALERT ERROR: command " + program +
                                     " left running: the service is stopping");
        } else if (r.exitCode != 0) {
            const std::string err = FirstLine(r.err);
            delivery.lines.push_back("ALERT ERROR: command " + program + " exited with " +
                                     std::to_string(r.exitCode) + (err.empty() ? "" : ": " + err));
        } else {
            delivery.lines.push_back("ALERT: command " + program + " ran for the " + alert.state + " alert");
            delivery.delivered = true;
            return;
        }
    } catch (const std::exception &e) {
        delivery.lines.push_back(std::string("ALERT ERROR: ") + e.what());
    }
    // `delivered` is left as it is, so the mail that follows can still set it.
    delivery.complete = false;
}

void SendMail(const TAlertSettings &settings, const TAlert &alert, const TAlertOptions &options,
              TDelivery &delivery) {
    // The settings are const and shared by the ways, so the cancel callback of this delivery goes
    // into a copy.
    smtp::TServer server = settings.mail;
    server.cancel = options.cancel;
    smtp::TMessage message{settings.mailFrom, settings.mailTo, alert.subject, alert.body};
    const std::string to = Joined(settings.mailTo);
    try {
        smtp::Send(server, message);
        delivery.lines.push_back("ALERT: mail sent to " + to);
        delivery.delivered = true;
    } catch (const std::exception &e) {
        delivery.lines.push_back("ALERT ERROR: mail to " + to + ": " + strutil::OneLine(e.what()));
        delivery.complete = false;
    }
}

// Hands the alert to every way set; the lines say how each went, a wrong value included.
TDelivery Deliver(const TAlertSettings &settings, const TAlert &alert, const std::string &statusJson,
                  const std::vector<std::pair<std::string, std::string>> &environment,
                  const TAlertOptions &options) {
    TDelivery delivery;
    for (const std::string &problem : settings.problems)
        delivery.lines.push_back("ALERT ERROR: " + problem);
    // From here `complete` can only fall and `delivered` can only rise. If the program fails and
    // the mail goes out, the result is delivered but not complete: AfterCycle is content with
    // that, the test command is not.
    delivery.complete = settings.problems.empty();
    // The ways run one after the other, so a slow program delays the mail, by default for up to a
    // minute.
    if (!settings.command.empty())
        RunCommand(settings, alert, statusJson, environment, options, delivery);
    if (!settings.mail.url.empty())
        SendMail(settings, alert, options, delivery);
    return delivery;
}

// Recovered, and any kind not named here, is logged as information.
TEventType EventTypeOf(TAlertKind kind) {
    return kind == TAlertKind::Failed ? TEventType::Error
           : kind == TAlertKind::Held ? TEventType::Warning
                                      : TEventType::Information;
}

// The state of the folder; a missing file is the state of a site that never alerted.
syncrun::TAlertState ReadState(const std::string &file, std::string &problem) {
    // A missing file leaves `problem` empty, while an unreadable or malformed one fills it. Both
    // give the default state, but AfterCycle rewrites the file at once only in the second case.
    try {
        bool found = false;
        const std::string text = privatefile::ReadAll(file, found);
        if (found)
            return syncrun::ParseAlertState(text);
    } catch (const std::exception &e) {
        problem = "ALERT ERROR: " + file + ": " + e.what() + "; the alert state starts again";
    }
    return {};
}

} // namespace

// "srv1" and "08" give "srv1 centre 08". The fixed fallback keeps the site from being empty when
// the machine has no name.
std::string DefaultSite(const std::string &machine, const std::string &center) {
    std::string site = machine.empty() ? "BS2_VORLAN" : machine;
    if (!center.empty())
        site += " centre " + center;
    return site;
}

TAlertSettings ReadAlertSettings() {
    TAlertSettings s;
    std::unique_ptr<TAPIRegistry> reg;
    // Each part read alone: a wrong value costs its own way only.
    auto part = [&s, &reg](const std::function<void()> &read) {
        try {
            // The store is opened inside the try, so a failure to open it is recorded as a problem
            // and not raised. `reg` then stays null and the next part tries again.
            if (!reg)
                reg = std::make_unique<TAPIRegistry>(AppConfFolder, true);
            read();
        } catch (const std::exception &e) {
            // Only the latest problem is compared, which is enough for a message repeated by
            // consecutive parts.
            if (s.problems.empty() || s.problems.back() != e.what())
                s.problems.emplace_back(e.what()); // a store that cannot be opened is said once
        }
    };
    // If this read fails, the default of 1 from the struct stands.
    part([&] { s.afterFailures = catalogue::ReadInteger(*reg, catalogue::alert_after_failures); });
    part([&] { s.site = strutil::Trim(catalogue::ReadText(*reg, catalogue::alert_site)); });
    // Tested outside the part above, so an alert-site that could not be read gets the default name
    // too, not only one left empty.
    if (s.site.empty())
        s.site = DefaultSite(MachineName(), ReadCenter());
    part([&] { s.command = catalogue::ReadText(*reg, catalogue::alert_command); });
    part([&] {
        // Filled in a local and copied to `s` only after the last check. A throw on the way leaves
        // the URL in `s` empty, and Deliver then skips the mail and reports the problem.
        smtp::TServer mail;
        mail.url = catalogue::ReadText(*reg, catalogue::alert_smtp_url);
        // Without a URL the other mail values are not even read, so a leftover sender or recipient
        // raises no problem.
        if (mail.url.empty())
            return;
        mail.user = catalogue::ReadText(*reg, catalogue::alert_smtp_user);
        if (!mail.user.empty()) {
            // The stored form is tested before it is unscrambled, so a missing password is
            // reported by the names of both settings.
            const std::string stored = reg->ReadString(catalogue::alert_smtp_password);
            if (stored.empty())
                throw AppError(std::string(catalogue::alert_smtp_user) + " is set but " +
                               catalogue::alert_smtp_password + " is not");
            mail.password = UnscrambleStored(catalogue::alert_smtp_password, stored);
        }
        mail.caFile = catalogue::ReadText(*reg, catalogue::alert_smtp_ca_file);
        const std::string from = catalogue::ReadText(*reg, catalogue::alert_mail_from);
        const auto to = catalogue::SplitIdList(catalogue::ReadText(*reg, catalogue::alert_mail_to));
        // The first empty value throws, so when both are missing only the sender is named.
        for (const auto &[value, name] : {std::pair(from.empty(), catalogue::alert_mail_from),
                                          std::pair(to.empty(), catalogue::alert_mail_to)})
            if (value)
                throw AppError(std::string(catalogue::alert_smtp_url) + " is set but " + name + " is not");
        s.mail = mail;
        s.mailFrom = from;
        s.mailTo = to;
    });
    return s;
}

TAlert MakeAlert(const syncrun::TAlertStep &step, const syncrun::TAlertState &last,
                 const syncrun::TRunOutcome &outcome, const std::string &site,
                 const std::string &statusText) {
    TAlert a;
    a.kind = step.alert;
    a.name = syncrun::AlertKindName(step.alert);
    a.retry = step.retry;
    // Site and cause are put on one line before they are used, because both go into the mail's
    // subject and the program's environment, where a line break would split the value.
    a.site = strutil::OneLine(site);
    a.state = StateText(step.alert);
    a.cause = strutil::OneLine(Cause(step, last, outcome));
    a.subject = "BS2_VORLAN at " + a.site + ": " + a.state + ": " + a.cause;
    std::string body = "BS2_VORLAN at " + a.site + ": " + a.state + ".\n\n" + a.cause + "\n";
    if (step.retry)
        body += "\n(This alert could not be delivered when the change happened; it is sent again.)\n";
    body += "\nThe cycle ended " + Readable(outcome.ended) + ", " + outcome.OutcomeName() + ".\n";
    if (!statusText.empty())
        body += "\nThe service's status (BS2_VORLAN status):\n\n" + statusText;
    a.body = body;
    return a;
}

std::vector<std::pair<std::string, std::string>> AlertEnvironment(const TAlert &alert,
                                                                  const syncrun::TRunOutcome &outcome,
                                                                  const syncrun::TAlertState &next,
                                                                  const std::string &statusFile) {
    // The alert's own texts were made one line by MakeAlert; the message comes straight from the
    // outcome and needs it here. It is the bare reason, while the cause may also carry the count
    // of failures.
    return {
        {"BS2_VORLAN_ALERT", alert.name},
        {"BS2_VORLAN_ALERT_RETRY", alert.retry ? "1" : "0"},
        {"BS2_VORLAN_ALERT_SITE", alert.site},
        {"BS2_VORLAN_ALERT_CAUSE", alert.cause},
        {"BS2_VORLAN_ALERT_SUBJECT", alert.subject},
        {"BS2_VORLAN_OUTCOME", outcome.OutcomeName()},
        {"BS2_VORLAN_MESSAGE", strutil::OneLine(outcome.message)},
        {"BS2_VORLAN_RUN_STARTED", dt::FormatIsoUtc(outcome.started)},
        {"BS2_VORLAN_RUN_ENDED", dt::FormatIsoUtc(outcome.ended)},
        {"BS2_VORLAN_EMPLOYEES", std::to_string(outcome.employees)},
        {"BS2_VORLAN_DELETIONS_HELD", std::to_string(outcome.counts.held)},
        {"BS2_VORLAN_CONSECUTIVE_FAILURES", std::to_string(next.failures)},
        {"BS2_VORLAN_STATUS_FILE", statusFile},
    };
}

void AfterCycle(const std::string &dataFolder, const syncrun::TRunOutcome &outcome,
                const runreport::TServiceStatus &status, const TLog &log, const TAlertOptions &options) {
    // Lines are collected first because whether they are logged depends on the settings, which are
    // read further down.
    std::vector<std::string> lines;
    bool anyWay = false;
    try {
        const std::string stateFile = dataFolder + syncrun::kAlertStateFileName;
        std::string stateProblem;
        const syncrun::TAlertState last = ReadState(stateFile, stateProblem);

        const TAlertSettings settings = ReadAlertSettings();
        anyWay = settings.AnyWay();
        if (!stateProblem.empty())
            lines.push_back(stateProblem);

        syncrun::TAlertStep step =
            syncrun::NextAlert(last, syncrun::CycleKindOf(outcome), outcome.ended, settings.afterFailures);
        if (step.alert != TAlertKind::None) {
            const TAlert alert =
                MakeAlert(step, last, outcome, settings.site, runreport::StatusText(status, Now()));
            // Written on the first attempt only, whether or not a way is set; a retry would enter
            // the same change twice.
            if (!step.retry)
                WriteEventLogEntry(EventTypeOf(alert.kind), alert.subject + "\n\n" + alert.body);
            if (anyWay) {
                lines.push_back("ALERT: " + alert.subject);
                const TDelivery delivery = Deliver(
                    settings, alert, runreport::StatusJson(status),
                    AlertEnvironment(alert, outcome, step.next, dataFolder + runreport::kStatusFileName),
                    options);
                lines.insert(lines.end(), delivery.lines.begin(), delivery.lines.end());
                // One way that took the alert is enough. Otherwise its kind is stored in the
                // state, which is what lets a later cycle send it again.
                step.next.undelivered = delivery.delivered ? TAlertKind::None : alert.kind;
            } else {
                step.next.undelivered = TAlertKind::None; // nothing to deliver through
            }
        }
        // A cycle that changes nothing leaves the file alone. After a read problem it is written
        // even if the step equals the default state, so that the bad file is replaced.
        if (step.next != last || !stateProblem.empty()) {
            try {
                privatefile::WriteAtomically(stateFile, syncrun::AlertStateJson(step.next));
            } catch (const std::exception &e) {
                lines.push_back(std::string("ALERT ERROR: ") + e.what());
            }
        }
    } catch (const std::exception &e) {
        lines.push_back(std::string("ALERT ERROR: ") + e.what());
    }
    if (anyWay && log)
        for (const std::string &line : lines)
            log(line);
}

int RunAlertTestCommand(const ServiceOptions &options, const std::string &exeFolder, std::ostream &out,
                        std::ostream &err) {
    const char *name = "BS2_VORLAN alert test: ";
    const std::string folder = DataFolder(options, exeFolder);
    const TAlertSettings settings = ReadAlertSettings();
    // A wrong value also counts as a way here, so it goes on to Deliver and is printed there
    // instead of ending in this message.
    if (!settings.AnyWay()) {
        err << name << "no way to alert is set: set " << catalogue::alert_command << " or "
            << catalogue::alert_smtp_url << std::endl;
        return runreport::kExitFailed;
    }
    // The last run as the status file has it, for the program's environment and the mail's body.
    const runreport::TStatusRead read = runreport::ReadStatus(folder);
    const runreport::TServiceStatus status = read.status.value_or(runreport::TServiceStatus{});
    syncrun::TRunOutcome last;
    // With no recorded run both times stay at the present moment, so the environment still gets
    // valid dates.
    last.started = last.ended = Now();
    if (status.lastRun) {
        const runreport::TLastRun &r = *status.lastRun;
        // The status file holds the outcome as text: whatever starts with "completed" is taken as
        // completed, and everything else as failed.
        last.state = strutil::StartsWith(r.outcome, "completed") ? syncrun::TRunState::Completed
                                                                 : syncrun::TRunState::Failed;
        last.message = r.message;
        last.started = r.started;
        last.ended = r.ended;
        last.employees = r.employees;
        last.counts.held = r.deleteHeld;
    }
    // Built by hand because there is no step behind a test; `kind` and `retry` keep their
    // defaults.
    TAlert alert;
    alert.name = "test";
    alert.site = settings.site;
    alert.state = "test";
    alert.cause = "a test of the alert ways (BS2_VORLAN alert test); nothing is wrong";
    alert.subject = "BS2_VORLAN at " + alert.site + ": " + alert.state + ": " + alert.cause;
    alert.body =
        "BS2_VORLAN at " + alert.site + ": a test alert, sent on request.\n\n" +
        (read.status ? "The service's status (BS2_VORLAN status):\n\n" + runreport::StatusText(status, Now())
                     : "No run recorded yet (no " + read.file + ").\n");
    WriteEventLogEntry(TEventType::Information, alert.subject);
    // A throwaway state that only carries the recorded number of failures into the environment; it
    // is not stored.
    syncrun::TAlertState state;
    state.failures = status.consecutiveFailures;
    // The empty options mean the default time limit and no cancel callback, as no service is
    // stopping here.
    const TDelivery delivery = Deliver(settings, alert, runreport::StatusJson(status),
                                       AlertEnvironment(alert, last, state, read.file), {});
    // The prefix decides the stream, so lines added by the delivery functions must keep "ALERT
    // ERROR" for failures.
    for (const std::string &line : delivery.lines)
        (strutil::StartsWith(line, "ALERT ERROR") ? err : out) << line << "\n";
    return delivery.complete ? runreport::kExitCompleted : runreport::kExitFailed;
}

} // namespace alerts
