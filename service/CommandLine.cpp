/*
 * Turns the program's arguments into a ServiceOptions that tells which mode to run and with which
 * values. TDefinition builds the CLI11 tree with its options bound by reference to the fields they
 * fill, so the parse itself writes most of the struct. ParseServiceCommandLine then works out the
 * mode, and for brake and config the action as well. Some combinations are checked only after the
 * parse and end in Mode::Error. UnknownCommandError runs before the parse, on the raw words. Help,
 * version and errors come back as a mode, a message and an exit code; nothing is printed here.
 */
#include "service/CommandLine.h"

#include "Generics/Version.h"
#include "service/PlatformHelp.h"

#include <CLI/CLI.hpp>

#include <functional>
#include <sstream>

namespace {

using Mode = ServiceOptions::Mode;

// Leaves the backticks out, so a text marked up for a document also reads well on a terminal. The
// text must not be null: the loop reads up to its closing zero.
std::string PlainText(const char *text) {
    std::string out;
    for (const char *c = text; *c; ++c)
        if (*c != '`')
            out += *c;
    return out;
}

// "Exit codes: 0 ..." with one line per code, from the one table.
std::string ExitCodesFooter() {
    std::string out = "Exit codes: ";
    for (const TExitCode &e : kExitCodes) {
        // The first row is recognised by its address, so e must stay a reference: a copy would
        // never match. Later rows begin with 12 blanks, the length of "Exit codes: ", which lines
        // their numbers up under the first.
        if (&e != &kExitCodes.front())
            out += "\n            ";
        out += std::to_string(e.code) + " " + PlainText(e.meaning);
    }
    return out;
}

// The program's description, its switches and the exit codes' footer.
struct TTopLevel {
    // Kept apart from ServiceOptions because a switch becomes a mode only after the parse, once it
    // is known that no second one was given.
    bool install = false, uninstall = false, runOnce = false;
};
void DefineTopLevel(CLI::App &app, TTopLevel &t) {
    // Values are paths and URL parts that begin with "/" ("/access-control/employees"): never read
    // them as Windows-style switches, which CLI11 would on Windows.
    app.allow_windows_style_options(false);
    // No command at all is accepted, since the plain run and the three switches have none; two
    // commands are not.
    app.require_subcommand(0, 1);
    app.set_version_flag("-V,--version", VersionText("BS2_VORLAN"),
                         "print the version and the commit, then exit");
    app.add_flag("--install", t.install, platformhelp::InstallDescription());
    app.add_flag("--uninstall", t.uninstall, platformhelp::UninstallDescription());
    app.add_flag("--run-once", t.runOnce,
                 "run one refresh cycle in the foreground and print its lines (exit codes below)");
    app.footer(ExitCodesFooter());
}

// One function per command: it adds the command to `app`, bound to the options it fills.

CLI::App *DefineStatus(CLI::App &app, ServiceOptions &o) {
    // Here and in the functions below o is bound by reference: the parse writes straight into it,
    // so it must stay in place until the parse has ended. The App behind the returned pointer
    // belongs to app.
    auto *status = app.add_subcommand("status", "how the last refresh cycle went, from status.json");
    status->add_flag("--json", o.json, "print status.json as it is");
    status->add_option("--dir", o.dir, "the data folder (default: the installed service's)")
        ->type_name("DIR");
    return status;
}

CLI::App *DefinePlan(CLI::App &app, ServiceOptions &o) {
    auto *plan = app.add_subcommand("plan", "what a refresh cycle started now would do; changes nothing");
    plan->add_flag("--json", o.json, "the plan as JSON");
    // Without --only the vector stays empty, which RunPlanCommand takes as the whole list.
    plan->add_option("--only", o.only, "only this employee (nif); may be repeated")->type_name("NIF");
    return plan;
}

CLI::App *DefineExplain(CLI::App &app, ServiceOptions &o) {
    auto *explain = app.add_subcommand("explain", "why one employee has, or lacks, a BioStar 2 user");
    explain->add_option("NIF", o.nif, "the employee's nif")->required();
    return explain;
}

CLI::App *DefineSync(CLI::App &app, ServiceOptions &o) {
    auto *sync = app.add_subcommand("sync", "apply the refresh cycle's handling to some employees now");
    // Optional in plan but required here: the parser refuses a sync that names nobody, so
    // RunSyncCommand finds at least one nif in o.only.
    sync->add_option("--only", o.only, "this employee (nif); may be repeated")->required()->type_name("NIF");
    return sync;
}

CLI::App *DefineHistory(CLI::App &app, ServiceOptions &o) {
    auto *history =
        app.add_subcommand("history", "one employee's audit lines over the days kept, newest last");
    history->add_option("NIF", o.nif, "the employee's nif")->required();
    // Zero and negative numbers are refused, so 0 in o.days keeps a single meaning: --days was not
    // given.
    history->add_option("--days", o.days, "only the last N days (today is one)")
        ->check(CLI::PositiveNumber)
        ->type_name("N");
    history->add_flag("--json", o.json, "the audit lines as they are (JSON Lines)");
    history->add_option("--dir", o.dir, "the data folder (default: the installed service's)")
        ->type_name("DIR");
    return history;
}

CLI::App *DefineReport(CLI::App &app, ServiceOptions &o) {
    auto *report = app.add_subcommand("report", "reports for the compliance office; changes nothing");
    report->require_subcommand(1);
    auto *expiring = report->add_subcommand(
        "expiring", "the employees whose BioStar 2 access ends within N days, by company, with the cut "
                    "reason: whose documents must be chased");
    // The 14 in the help text is the initial value of reportDays in ServiceOptions; change the two
    // together. The range includes both its ends, 1 and 3660.
    expiring->add_option("--days", o.reportDays, "days ahead, today being the first (default 14)")
        ->check(CLI::Range(1, 3660))
        ->type_name("N");
    auto *json = expiring->add_flag("--json", o.json, "the report as JSON");
    auto *csv =
        expiring->add_flag("--csv", o.csv, "the report as CSV (a header line, one line per employee)");
    // The exclusion works in both directions, so giving both flags is a parse error and needs no
    // check after the parse.
    json->excludes(csv);
    return report;
}

CLI::App *DefineAlert(CLI::App &app, ServiceOptions &o) {
    auto *alert = app.add_subcommand("alert", "the alerts of failed cycles and held deletions");
    // A bare "alert" is an error. As test is its one subcommand, a parsed alert can only mean the
    // test, which is why TDefinition maps it straight to Mode::AlertTest.
    alert->require_subcommand(1);
    auto *alertTest = alert->add_subcommand(
        "test",
        "send a test alert through every way set (alert-command, alert-smtp-url) and say how each went");
    alertTest->add_option("--dir", o.dir, "the data folder (default: the installed service's)")
        ->type_name("DIR");
    return alert;
}

struct TBrakeCommands {
    CLI::App *brake = nullptr, *release = nullptr, *status = nullptr;
};
TBrakeCommands DefineBrake(CLI::App &app, ServiceOptions &o) {
    // The cancel command is not kept in the result: exactly one of the three subcommands is
    // required, so BrakeActionOf can infer it from the other two.
    TBrakeCommands c;
    c.brake = app.add_subcommand("brake", "the deletion brake");
    c.brake->require_subcommand(1);
    c.release = c.brake->add_subcommand(
        "release", "show the users the brake held in the last run and, once confirmed, let the next "
                   "refresh cycle make those deletions, once");
    c.release->add_option("--dir", o.dir, "the data folder (default: the installed service's)")
        ->type_name("DIR");
    c.release->add_flag("--yes", o.yes, "release without asking (for scripts)");
    c.status =
        c.brake->add_subcommand("status", "the users the brake held in the last run, and a release waiting");
    c.status->add_option("--dir", o.dir, "the data folder (default: the installed service's)")
        ->type_name("DIR");
    auto *cancel =
        c.brake->add_subcommand("cancel", "withdraw a release before the next refresh cycle uses it");
    cancel->add_option("--dir", o.dir, "the data folder (default: the installed service's)")
        ->type_name("DIR");
    return c;
}
// Call it only when brake was parsed. Otherwise neither release nor status was parsed either, and
// the answer would be Cancel.
ServiceOptions::BrakeAction BrakeActionOf(const TBrakeCommands &c) {
    return c.release->parsed()  ? ServiceOptions::BrakeAction::Release
           : c.status->parsed() ? ServiceOptions::BrakeAction::Status
                                : ServiceOptions::BrakeAction::Cancel;
}

struct TConfigCommands {
    CLI::App *config = nullptr, *list = nullptr, *get = nullptr, *set = nullptr, *unset = nullptr,
             *setBs2Url = nullptr, *defaults = nullptr, *bs2 = nullptr;
    bool http = false, https = false; // config bs2
};

CLI::App *DefineConfigSet(CLI::App &config, ServiceOptions &o) {
    auto *set = config.add_subcommand(
        "set", "write a value (text unless --int; --secret reads it from standard input)");
    set->add_flag("--int", o.setInt, "store a 32-bit integer");
    set->add_flag(
        "--secret", o.setSecret,
        "store a secret scrambled: asked for without echo on a terminal, else one line of standard input");
    set->add_flag("--force", o.force,
                  "store a name the catalogue does not know (text, or an integer with --int); a known "
                  "value is always checked against its rule");
    set->add_option("NAME", o.name, "value name")->required();
    // Optional for the parser because --secret goes without it; ReadConfigSet decides after the
    // parse whether its absence is an error.
    set->add_option("VALUE", o.value, "value (not with --secret)");
    return set;
}

CLI::App *DefineConfigBs2(CLI::App &config, ServiceOptions &o, TConfigCommands &c) {
    auto *bs2 =
        config.add_subcommand("bs2", "test a BioStar 2 login (password on standard input) and store it");
    bs2->add_flag("--http", c.http, "plain HTTP");
    bs2->add_flag("--https", c.https, "HTTPS (default)");
    bs2->add_option("--host", o.host, "server address")->required()->type_name("HOST");
    // Stays empty when not given; ReadConfigBs2 then fills in the port that goes with the
    // protocol.
    bs2->add_option("--port", o.port, "server port (default 80 or 443)")->type_name("PORT");
    bs2->add_option("--user", o.user, "administrator login")->required()->type_name("USER");
    return bs2;
}

// Fills c in place instead of returning it as DefineBrake does: --http and --https are bound to
// c.http and c.https, so c has to be the lasting object and not a local that is copied out.
void DefineConfig(CLI::App &app, ServiceOptions &o, TConfigCommands &c) {
    c.config = app.add_subcommand("config", "read and write the settings, as the settings program does");
    c.config->require_subcommand(1);
    c.list = c.config->add_subcommand("list", "every value of the settings folder, secrets masked");
    c.get = c.config->add_subcommand("get", "one value");
    c.get->add_option("NAME", o.name, "value name")->required();
    c.set = DefineConfigSet(*c.config, o);
    c.unset = c.config->add_subcommand("unset", "remove a value");
    c.unset->add_option("NAME", o.name, "value name")->required();
    c.setBs2Url = c.config->add_subcommand(
        "set-bs2-url", "store bs2-api-url (and protocol, address, port) from URL, or from the stored three");
    // URL shares o.value with the VALUE of config set, as get, set and unset share o.name. Only
    // one config subcommand can be parsed, so they do not overwrite each other.
    c.setBs2Url->add_option("URL", o.value, "http(s)://address:port/api/");
    c.defaults =
        c.config->add_subcommand("defaults", "write the first-start defaults, never replacing a set value");
    c.bs2 = DefineConfigBs2(*c.config, o, c);
}

// A command line refused after it parsed: the message, and the usage error's exit code.
void Refuse(ServiceOptions &o, std::string message) {
    o.mode = Mode::Error;
    o.message = std::move(message);
    o.exitCode = 2;
}

// Gives one refusal at most, the first that applies. count tells whether VALUE was typed at all,
// which o.value cannot: an empty VALUE and a missing one look the same there.
void ReadConfigSet(const CLI::App &set, ServiceOptions &o) {
    if (o.setInt && o.setSecret)
        Refuse(o, "config set: --int and --secret exclude each other");
    else if (o.setSecret && set.count("VALUE") > 0)
        Refuse(o, "config set --secret: the value is read from standard input, not from the command line");
    else if (!o.setSecret && set.count("VALUE") == 0)
        Refuse(o, "config set: VALUE is required");
}

void ReadConfigBs2(const TConfigCommands &c, ServiceOptions &o) {
    if (c.http && c.https)
        Refuse(o, "config bs2: --http and --https exclude each other");
    // With neither flag this gives HTTPS and port 443, with --http port 80; a port given with
    // --port is kept. After a refusal these lines still run, but they leave Mode::Error as it is.
    o.bs2Https = !c.http;
    if (o.port.empty())
        o.port = o.bs2Https ? "443" : "80";
}

// The config action that parsed, with the checks of its own.
void ReadConfig(const TConfigCommands &c, ServiceOptions &o) {
    using Action = ServiceOptions::ConfigAction;
    // Set before the checks below: Refuse replaces it with Mode::Error, and assigning it later
    // would undo the refusal.
    o.mode = Mode::Config;
    const std::pair<const CLI::App *, Action> actions[] = {
        {c.list, Action::List},          {c.get, Action::Get},           {c.set, Action::Set},
        {c.unset, Action::Unset},        {c.defaults, Action::Defaults}, {c.bs2, Action::Bs2},
        {c.setBs2Url, Action::SetBs2Url}};
    for (const auto &[command, action] : actions)
        if (command->parsed()) {
            o.action = action;
            break;
        }
    if (o.action == Action::Set)
        ReadConfigSet(*c.set, o);
    if (o.action == Action::Bs2)
        ReadConfigBs2(c, o);
}

// A parse that ended in help, the version or an error: the mode and message it gives.
ServiceOptions &Stopped(ServiceOptions &o, Mode mode, std::string message, int exitCode) {
    o.mode = mode;
    o.message = std::move(message);
    o.exitCode = exitCode;
    return o;
}

// The whole command line, bound to the options it fills: the parser reads it, and the man page is
// written from it.
struct TDefinition {
    CLI::App app{std::string("BS2_VORLAN: keeps BioStar 2 users in step with the VORLAN employee list of a "
                             "work centre.\n") +
                     platformhelp::RunDescription(),
                 "BS2_VORLAN"};
    // The parse writes into this member and into config, so both live beside the app that is bound
    // to them.
    TTopLevel top;
    // The commands in the order the help lists them, each with the mode it selects.
    std::vector<std::pair<const CLI::App *, Mode>> commands;
    TBrakeCommands brake;
    TConfigCommands config;

    // The fields of o are bound here and written by app.parse, so o must outlive this object.
    explicit TDefinition(ServiceOptions &o) {
        DefineTopLevel(app, top);
        // A braced list is evaluated from left to right, so this is also the order in which the
        // commands are added to the app. brake and config are left out because they choose an
        // action besides the mode and are looked at on their own.
        commands = {{DefineStatus(app, o), Mode::Status},   {DefinePlan(app, o), Mode::Plan},
                    {DefineExplain(app, o), Mode::Explain}, {DefineSync(app, o), Mode::Sync},
                    {DefineHistory(app, o), Mode::History}, {DefineReport(app, o), Mode::Report},
                    {DefineAlert(app, o), Mode::AlertTest}};
        brake = DefineBrake(app, o);
        DefineConfig(app, o, config);
    }
};

} // namespace

// The definition needs fields to bind to, so it gets a ServiceOptions that nobody reads. Both end
// when this returns: visit must not keep the App for later.
void VisitServiceCommandLine(const std::function<void(const CLI::App &)> &visit) {
    ServiceOptions unused;
    TDefinition d(unused);
    visit(d.app);
}

// Checks the words, parses them, then turns what was parsed into one mode. With no arguments
// nothing assigns a mode, and the initial Mode::Run stays.
ServiceOptions ParseServiceCommandLine(const std::vector<std::string> &args) {
    ServiceOptions o;
    TDefinition d(o);
    CLI::App &app = d.app;
    const TTopLevel &top = d.top;
    const TBrakeCommands &brake = d.brake;
    const TConfigCommands &config = d.config;

    // Done before the parse, so a mistyped command is answered by its name and not by the parser's
    // own error.
    if (std::string unknown = UnknownCommandError(app, args); !unknown.empty())
        return Stopped(o, Mode::Error, unknown, kExitUsage);
    std::vector<std::string> reversed(args.rbegin(), args.rend()); // CLI11 parses a reversed vector
    try {
        // The three exceptions caught first derive from ParseError in CLI11. The general catch has
        // to stay last, or help and version would be reported as errors.
        app.parse(reversed);
    } catch (const CLI::CallForVersion &) {
        return Stopped(o, Mode::Help, VersionText("BS2_VORLAN"), o.exitCode);
    } catch (const CLI::CallForHelp &) {
        // The app passes the request on to the command that was parsed, so "plan --help" gives the
        // help of plan.
        return Stopped(o, Mode::Help, app.help(), 0);
    } catch (const CLI::CallForAllHelp &) {
        return Stopped(o, Mode::Help, app.help("", CLI::AppFormatMode::All), o.exitCode);
    } catch (const CLI::ParseError &e) {
        return Stopped(o, Mode::Error, e.what(), 2);
    }

    // Without a filter get_subcommands returns the parsed commands. "--install status" counts 1 +
    // 1 = 2 and is refused; "--run-once" alone counts 1.
    const int modes =
        int(top.install) + int(top.uninstall) + int(top.runOnce) + int(app.get_subcommands().size());
    if (modes > 1) {
        Refuse(o, "--install, --uninstall, --run-once and the commands exclude each other");
        return o;
    }
    // After the count above one command at most can match; if none does, o.mode keeps its value.
    for (const auto &[command, mode] : d.commands)
        if (command->parsed())
            o.mode = mode;
    if (brake.brake->parsed()) {
        o.mode = Mode::Brake;
        o.brakeAction = BrakeActionOf(brake);
    } else if (top.install)
        o.mode = Mode::Install;
    else if (top.uninstall)
        o.mode = Mode::Uninstall;
    else if (top.runOnce)
        o.mode = Mode::RunOnce;
    else if (config.config->parsed())
        ReadConfig(config, o);
    return o;
}

// Follows the words down the tree, one level per word. In "config frobnicate" the first word leads
// to config, the second matches none of its subcommands, and the message names both. In "config
// get x" the walk ends at get, which has no subcommands, so x is left to the parser.
std::string UnknownCommandError(const CLI::App &app, const std::vector<std::string> &args) {
    const CLI::App *current = &app;
    std::string path;
    for (const std::string &arg : args) {
        // After an option, a word may be that option's value, so the check stops here and leaves
        // the rest to the parser.
        if (arg.empty() || arg.front() == '-')
            return {};
        // The filter that accepts everything is needed: without one only parsed commands are
        // returned, and this runs before the parse.
        const auto subs = current->get_subcommands([](const CLI::App *) { return true; });
        if (subs.empty())
            return {};
        const CLI::App *next = nullptr;
        for (const CLI::App *sub : subs)
            if (sub->check_name(arg))
                next = sub;
        path += (path.empty() ? "" : " ") + arg;
        if (next == nullptr) {
            // A command that takes positional words of its own reads this word as one of them.
            if (!current->get_options([](const CLI::Option *opt) { return opt->get_positional(); }).empty())
                return {};
            return "Unknown command '" + path + "'";
        }
        current = next;
    }
    return {};
}
