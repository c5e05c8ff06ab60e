#pragma once

// The alerts of the service: after each cycle, the change of state it made (sync/AlertState.h)
// is told through the ways the administrator set: the program `alert-command` and mail through
// `alert-smtp-url`; on Windows also through the Application event log. A failing way is logged
// and never changes the cycle's outcome.
#include "Generics/SmtpMail.h"
#include "service/CommandLine.h"
#include "sync/AlertState.h"
#include "sync/RunOutcome.h"
#include "sync/StatusFile.h"
#include "sync/VorlanToBS2.h"

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

namespace alerts {

// How long the alert program may run before it is ended.
inline constexpr std::chrono::milliseconds kCommandTimeout{60000};

// The alert settings, read at each cycle.
struct TAlertSettings {
    int32_t afterFailures = 1;
    std::string command; // empty: no program
    smtp::TServer mail;  // url empty: no mail
    std::string mailFrom;
    std::vector<std::string> mailTo;
    std::string site; // never empty: alert-site, or the machine's name and the work centre
    // Why a value could not be used ("Settings value 'alert-mail-to' is not valid ..."): a way
    // whose values are wrong is left out, the others still go.
    std::vector<std::string> problems;

    bool AnyWay() const { return !command.empty() || !mail.url.empty() || !problems.empty(); }
};

// Reads them through the catalogue, the password unscrambled. A value against its rule, or mail
// asked for without a sender or a recipient, is a problem of its way; never raises.
TAlertSettings ReadAlertSettings();

// The site an alert names when alert-site is empty: "<machine>" or "<machine> centre <code>".
std::string DefaultSite(const std::string &machine, const std::string &center);

// What one alert says.
struct TAlert {
    syncrun::TAlertKind kind = syncrun::TAlertKind::None;
    std::string name; // BS2_VORLAN_ALERT: "failed", "held", "recovered", or "test"
    bool retry = false;
    std::string site;
    std::string state; // "cycle failed" | "deletions held" | "recovered"
    std::string cause; // one line
    std::string subject;
    std::string body;
};

// The alert of a step made by `outcome` from the state `last`. `statusText` is the status as
// `BS2_VORLAN status` prints it, for the mail's body.
TAlert MakeAlert(const syncrun::TAlertStep &step, const syncrun::TAlertState &last,
                 const syncrun::TRunOutcome &outcome, const std::string &site, const std::string &statusText);

// The environment of the alert program: BS2_VORLAN_ALERT (failed, held or recovered) and the
// other BS2_VORLAN_* values of the alert and the cycle, each on one line.
std::vector<std::pair<std::string, std::string>> AlertEnvironment(const TAlert &alert,
                                                                  const syncrun::TRunOutcome &outcome,
                                                                  const syncrun::TAlertState &next,
                                                                  const std::string &statusFile);

// How an alert went through the ways set.
struct TDelivery {
    bool delivered = false; // by one way at least
    bool complete = false;  // by every way, none left out for a wrong value
    std::vector<std::string> lines;
};

struct TAlertOptions {
    std::chrono::milliseconds commandTimeout = kCommandTimeout;
    // Asked while an alert is sent: true (the service is stopping) gives the way up.
    std::function<bool()> cancel;
};

// After a cycle whose outcome and status are written: reads the alert state of `dataFolder`
// (ending in a separator), alerts on a change, stores the new state. Lines go to `log` only when
// a way is set. Never raises.
void AfterCycle(const std::string &dataFolder, const syncrun::TRunOutcome &outcome,
                const runreport::TServiceStatus &status, const TLog &log, const TAlertOptions &options = {});

// alert test [--dir DIR]: a test alert through every way set, each way's result printed. Exit 0
// when every way delivered it, 1 otherwise or when no way is set. The alert state is not touched.
int RunAlertTestCommand(const ServiceOptions &options, const std::string &exeFolder, std::ostream &out,
                        std::ostream &err);

} // namespace alerts
