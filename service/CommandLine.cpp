#include "service/CommandLine.h"

#include "Generics/Version.h"
#include "service/PlatformHelp.h"

#include <CLI/CLI.hpp>

#include <functional>
#include <sstream>

namespace {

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
        if (&e != &kExitCodes.front())
            out += "\n            ";
        out += std::to_string(e.code) + " " + PlainText(e.meaning);
    }
    return out;
}

// The whole command line, bound to the options it fills: the parser reads it, and the man page is
// written from it.
struct TDefinition {
    ServiceOptions &o;
    CLI::App app{std::string("BS2_VORLAN: keeps BioStar 2 users in step with the VORLAN employee list of a "
                             "work centre.\n") +
                     platformhelp::RunDescription(),
                 "BS2_VORLAN"};
    bool install = false, uninstall = false, runOnce = false, http = false, https = false;
    CLI::App *status, *plan, *explain, *sync, *history, *alert, *brake, *release, *brakeStatus, *config;
    CLI::App *list, *get, *set, *unset, *setBs2Url, *defaults, *bs2;

    explicit TDefinition(ServiceOptions &options) : o(options) {
        // Values are paths and URL parts that begin with "/" ("/access-control/employees"): never read
        // them as Windows-style switches, which CLI11 would on Windows.
        app.allow_windows_style_options(false);
        app.require_subcommand(0, 1);
        app.set_version_flag("-V,--version", VersionText("BS2_VORLAN"),
                             "print the version and the commit, then exit");
        app.add_flag("--install", install, platformhelp::InstallDescription());
        app.add_flag("--uninstall", uninstall, platformhelp::UninstallDescription());
        app.add_flag("--run-once", runOnce,
                     "run one refresh cycle in the foreground and print its lines (exit codes below)");
        app.footer(ExitCodesFooter());
        status = app.add_subcommand("status", "how the last refresh cycle went, from status.json");
        status->add_flag("--json", o.json, "print status.json as it is");
        status->add_option("--dir", o.dir, "the data folder (default: the installed service's)")
            ->type_name("DIR");
        plan = app.add_subcommand("plan", "what a refresh cycle started now would do; changes nothing");
        plan->add_flag("--json", o.json, "the plan as JSON");
        plan->add_option("--only", o.only, "only this employee (nif); may be repeated")->type_name("NIF");
        explain = app.add_subcommand("explain", "why one employee has, or lacks, a BioStar 2 user");
        explain->add_option("NIF", o.nif, "the employee's nif")->required();
        sync = app.add_subcommand("sync", "apply the refresh cycle's handling to some employees now");
        sync->add_option("--only", o.only, "this employee (nif); may be repeated")
            ->required()
            ->type_name("NIF");

        history = app.add_subcommand("history", "one employee's audit lines over the days kept, newest last");
        history->add_option("NIF", o.nif, "the employee's nif")->required();
        history->add_option("--days", o.days, "only the last N days (today is one)")
            ->check(CLI::PositiveNumber)
            ->type_name("N");
        history->add_flag("--json", o.json, "the audit lines as they are (JSON Lines)");
        history->add_option("--dir", o.dir, "the data folder (default: the installed service's)")
            ->type_name("DIR");

        alert = app.add_subcommand("alert", "the alerts of failed cycles and held deletions");
        alert->require_subcommand(1);
        CLI::App *alertTest = alert->add_subcommand(
            "test",
            "send a test alert through every way set (alert-command, alert-smtp-url) and say how each went");
        alertTest->add_option("--dir", o.dir, "the data folder (default: the installed service's)")
            ->type_name("DIR");

        brake = app.add_subcommand("brake", "the deletion brake");
        brake->require_subcommand(1);
        release = brake->add_subcommand(
            "release", "show the users the brake held in the last run and, once confirmed, let the next "
                       "refresh cycle make those deletions, once");
        release->add_option("--dir", o.dir, "the data folder (default: the installed service's)")
            ->type_name("DIR");
        release->add_flag("--yes", o.yes, "release without asking (for scripts)");
        brakeStatus = brake->add_subcommand(
            "status", "the users the brake held in the last run, and a release waiting");
        brakeStatus->add_option("--dir", o.dir, "the data folder (default: the installed service's)")
            ->type_name("DIR");
        CLI::App *cancel =
            brake->add_subcommand("cancel", "withdraw a release before the next refresh cycle uses it");
        cancel->add_option("--dir", o.dir, "the data folder (default: the installed service's)")
            ->type_name("DIR");

        config = app.add_subcommand("config", "read and write the settings, as the settings program does");
        config->require_subcommand(1);
        list = config->add_subcommand("list", "every value of the settings folder, secrets masked");
        get = config->add_subcommand("get", "one value");
        get->add_option("NAME", o.name, "value name")->required();
        set = config->add_subcommand(
            "set", "write a value (text unless --int; --secret reads it from standard input)");
        set->add_flag("--int", o.setInt, "store a 32-bit integer");
        set->add_flag("--secret", o.setSecret,
                      "store a secret scrambled: asked for without echo on a terminal, else one line of "
                      "standard input");
        set->add_flag("--force", o.force,
                      "store a name the catalogue does not know (text, or an integer with --int); a known "
                      "value is always checked against its rule");
        set->add_option("NAME", o.name, "value name")->required();
        set->add_option("VALUE", o.value, "value (not with --secret)");
        unset = config->add_subcommand("unset", "remove a value");
        unset->add_option("NAME", o.name, "value name")->required();
        setBs2Url = config->add_subcommand(
            "set-bs2-url",
            "store bs2-api-url (and protocol, address, port) from URL, or from the stored three");
        setBs2Url->add_option("URL", o.value, "http(s)://address:port/api/");
        defaults =
            config->add_subcommand("defaults", "write the first-start defaults, never replacing a set value");
        bs2 =
            config->add_subcommand("bs2", "test a BioStar 2 login (password on standard input) and store it");
        bs2->add_flag("--http", http, "plain HTTP");
        bs2->add_flag("--https", https, "HTTPS (default)");
        bs2->add_option("--host", o.host, "server address")->required()->type_name("HOST");
        bs2->add_option("--port", o.port, "server port (default 80 or 443)")->type_name("PORT");
        bs2->add_option("--user", o.user, "administrator login")->required()->type_name("USER");
    }
};

} // namespace

void VisitServiceCommandLine(const std::function<void(const CLI::App &)> &visit) {
    ServiceOptions unused;
    TDefinition d(unused);
    visit(d.app);
}

ServiceOptions ParseServiceCommandLine(const std::vector<std::string> &args) {
    ServiceOptions o;
    TDefinition d(o);
    CLI::App &app = d.app;
    bool &install = d.install, &uninstall = d.uninstall, &runOnce = d.runOnce, &http = d.http,
         &https = d.https;
    CLI::App *status = d.status, *plan = d.plan, *explain = d.explain, *sync = d.sync, *brake = d.brake,
             *release = d.release, *brakeStatus = d.brakeStatus, *history = d.history, *alert = d.alert,
             *config = d.config;
    CLI::App *list = d.list, *get = d.get, *set = d.set, *unset = d.unset, *setBs2Url = d.setBs2Url,
             *defaults = d.defaults, *bs2 = d.bs2;

    if (std::string unknown = UnknownCommandError(app, args); !unknown.empty()) {
        o.mode = ServiceOptions::Mode::Error;
        o.message = unknown;
        o.exitCode = kExitUsage;
        return o;
    }
    std::vector<std::string> reversed(args.rbegin(), args.rend()); // CLI11 parses a reversed vector
    try {
        app.parse(reversed);
    } catch (const CLI::CallForVersion &) {
        o.mode = ServiceOptions::Mode::Help;
        o.message = VersionText("BS2_VORLAN");
        return o;
    } catch (const CLI::CallForHelp &e) {
        o.mode = ServiceOptions::Mode::Help;
        o.message = app.help();
        o.exitCode = 0;
        return o;
    } catch (const CLI::CallForAllHelp &e) {
        o.mode = ServiceOptions::Mode::Help;
        o.message = app.help("", CLI::AppFormatMode::All);
        return o;
    } catch (const CLI::ParseError &e) {
        o.mode = ServiceOptions::Mode::Error;
        o.message = e.what();
        o.exitCode = 2;
        return o;
    }

    int modes = int(install) + int(uninstall) + int(runOnce) + int(app.get_subcommands().size());
    if (modes > 1) {
        o.mode = ServiceOptions::Mode::Error;
        o.message = "--install, --uninstall, --run-once and the commands exclude each other";
        o.exitCode = 2;
        return o;
    }
    if (status->parsed())
        o.mode = ServiceOptions::Mode::Status;
    else if (plan->parsed())
        o.mode = ServiceOptions::Mode::Plan;
    else if (explain->parsed())
        o.mode = ServiceOptions::Mode::Explain;
    else if (sync->parsed())
        o.mode = ServiceOptions::Mode::Sync;
    else if (brake->parsed()) {
        o.mode = ServiceOptions::Mode::Brake;
        o.brakeAction = release->parsed()       ? ServiceOptions::BrakeAction::Release
                        : brakeStatus->parsed() ? ServiceOptions::BrakeAction::Status
                                                : ServiceOptions::BrakeAction::Cancel;
    } else if (history->parsed())
        o.mode = ServiceOptions::Mode::History;
    else if (alert->parsed())
        o.mode = ServiceOptions::Mode::AlertTest;
    else if (install)
        o.mode = ServiceOptions::Mode::Install;
    else if (uninstall)
        o.mode = ServiceOptions::Mode::Uninstall;
    else if (runOnce)
        o.mode = ServiceOptions::Mode::RunOnce;
    else if (config->parsed()) {
        o.mode = ServiceOptions::Mode::Config;
        if (list->parsed())
            o.action = ServiceOptions::ConfigAction::List;
        else if (get->parsed())
            o.action = ServiceOptions::ConfigAction::Get;
        else if (set->parsed())
            o.action = ServiceOptions::ConfigAction::Set;
        else if (unset->parsed())
            o.action = ServiceOptions::ConfigAction::Unset;
        else if (defaults->parsed())
            o.action = ServiceOptions::ConfigAction::Defaults;
        else if (bs2->parsed())
            o.action = ServiceOptions::ConfigAction::Bs2;
        else if (setBs2Url->parsed())
            o.action = ServiceOptions::ConfigAction::SetBs2Url;
        if (o.action == ServiceOptions::ConfigAction::Set) {
            if (o.setInt && o.setSecret) {
                o.mode = ServiceOptions::Mode::Error;
                o.message = "config set: --int and --secret exclude each other";
                o.exitCode = 2;
            } else if (o.setSecret && set->count("VALUE") > 0) {
                o.mode = ServiceOptions::Mode::Error;
                o.message =
                    "config set --secret: the value is read from standard input, not from the command line";
                o.exitCode = 2;
            } else if (!o.setSecret && set->count("VALUE") == 0) {
                o.mode = ServiceOptions::Mode::Error;
                o.message = "config set: VALUE is required";
                o.exitCode = 2;
            }
        }
        if (o.action == ServiceOptions::ConfigAction::Bs2) {
            if (http && https) {
                o.mode = ServiceOptions::Mode::Error;
                o.message = "config bs2: --http and --https exclude each other";
                o.exitCode = 2;
            }
            o.bs2Https = !http;
            if (o.port.empty())
                o.port = o.bs2Https ? "443" : "80";
        }
    }
    return o;
}

std::string UnknownCommandError(const CLI::App &app, const std::vector<std::string> &args) {
    const CLI::App *current = &app;
    std::string path;
    for (const std::string &arg : args) {
        if (arg.empty() || arg.front() == '-')
            return {};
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
