#include "service/CommandLine.h"

#include "Generics/Version.h"
#include "service/PlatformHelp.h"

#include <CLI/CLI.hpp>

#include <sstream>

ServiceOptions ParseServiceCommandLine(const std::vector<std::string> &args) {
    ServiceOptions o;
    CLI::App app{
        std::string("BS2_VORLAN: keeps BioStar 2 users in step with the VORLAN employee list of a work "
                    "centre.\n") +
            platformhelp::RunDescription(),
        "BS2_VORLAN"};
    // Values are paths and URL parts that begin with "/" ("/access-control/employees"): never read
    // them as Windows-style switches, which CLI11 would on Windows.
    app.allow_windows_style_options(false);
    app.require_subcommand(0, 1);
    app.set_version_flag("-V,--version", VersionText("BS2_VORLAN"),
                         "print the version and the commit, then exit");
    bool install = false, uninstall = false, runOnce = false;
    app.add_flag("--install", install, platformhelp::InstallDescription());
    app.add_flag("--uninstall", uninstall, platformhelp::UninstallDescription());
    app.add_flag(
        "--run-once", runOnce,
        "run one refresh cycle in the foreground; exit 0 completed, 3 completed but an employee was "
        "skipped or a BioStar 2 change refused, 1 failed (login, VORLAN, journal, log), 2 usage error");
    app.footer(
        "Exit codes: 0 done, 1 the operation failed, 2 the command line or a value given on it was\n"
        "refused. --run-once and sync: 0 completed, 3 completed with an employee skipped or a BioStar 2\n"
        "change refused, 1 failed, 2 usage error. status: 0, 3 or 1 after the last run, 4 no run recorded.");

    auto *status = app.add_subcommand("status", "how the last refresh cycle went, from status.json");
    status->add_flag("--json", o.json, "print status.json as it is");
    status->add_option("--dir", o.dir, "the data folder (default: the installed service's)");
    auto *plan = app.add_subcommand("plan", "what a refresh cycle started now would do; changes nothing");
    plan->add_flag("--json", o.json, "the plan as JSON");
    plan->add_option("--only", o.only, "only this employee (nif); may be repeated");
    auto *explain = app.add_subcommand("explain", "why one employee has, or lacks, a BioStar 2 user");
    explain->add_option("NIF", o.nif, "the employee's nif")->required();
    auto *sync = app.add_subcommand("sync", "apply the refresh cycle's handling to some employees now");
    sync->add_option("--only", o.only, "this employee (nif); may be repeated")->required();

    auto *history =
        app.add_subcommand("history", "one employee's audit lines over the days kept, newest last");
    history->add_option("NIF", o.nif, "the employee's nif")->required();
    history->add_option("--days", o.days, "only the last N days (today is one)")
        ->check(CLI::PositiveNumber)
        ->type_name("N");
    history->add_flag("--json", o.json, "the audit lines as they are (JSON Lines)");
    history->add_option("--dir", o.dir, "the data folder (default: the installed service's)");

    auto *alert = app.add_subcommand("alert", "the alerts of failed cycles and held deletions");
    alert->require_subcommand(1);
    auto *alertTest = alert->add_subcommand(
        "test",
        "send a test alert through every way set (alert-command, alert-smtp-url) and say how each went");
    alertTest->add_option("--dir", o.dir, "the data folder (default: the installed service's)");

    auto *brake = app.add_subcommand("brake", "the deletion brake");
    brake->require_subcommand(1);
    auto *release = brake->add_subcommand(
        "release", "show the users the brake held in the last run and, once confirmed, let the next "
                   "refresh cycle make those deletions, once");
    release->add_option("--dir", o.dir, "the data folder (default: the installed service's)");
    release->add_flag("--yes", o.yes, "release without asking (for scripts)");
    auto *brakeStatus =
        brake->add_subcommand("status", "the users the brake held in the last run, and a release waiting");
    brakeStatus->add_option("--dir", o.dir, "the data folder (default: the installed service's)");
    auto *cancel =
        brake->add_subcommand("cancel", "withdraw a release before the next refresh cycle uses it");
    cancel->add_option("--dir", o.dir, "the data folder (default: the installed service's)");

    auto *config = app.add_subcommand("config", "read and write the settings, as the settings program does");
    config->require_subcommand(1);
    auto *list = config->add_subcommand("list", "every value of the settings folder, secrets masked");
    auto *get = config->add_subcommand("get", "one value");
    get->add_option("NAME", o.name, "value name")->required();
    auto *set = config->add_subcommand(
        "set", "write a value (text unless --int; --secret reads it from standard input)");
    set->add_flag("--int", o.setInt, "store a 32-bit integer");
    set->add_flag(
        "--secret", o.setSecret,
        "store a secret scrambled: asked for without echo on a terminal, else one line of standard input");
    set->add_flag("--force", o.force,
                  "store a name the catalogue does not know, or a value against its rule");
    set->add_option("NAME", o.name, "value name")->required();
    set->add_option("VALUE", o.value, "value (not with --secret)");
    auto *unset = config->add_subcommand("unset", "remove a value");
    unset->add_option("NAME", o.name, "value name")->required();
    auto *setBs2Url = config->add_subcommand(
        "set-bs2-url", "store bs2-api-url (and protocol, address, port) from URL, or from the stored three");
    setBs2Url->add_option("URL", o.value, "http(s)://address:port/api/");
    auto *defaults =
        config->add_subcommand("defaults", "write the first-start defaults, never replacing a set value");
    auto *bs2 =
        config->add_subcommand("bs2", "test a BioStar 2 login (password on standard input) and store it");
    bool http = false, https = false;
    bs2->add_flag("--http", http, "plain HTTP");
    bs2->add_flag("--https", https, "HTTPS (default)");
    bs2->add_option("--host", o.host, "server address")->required();
    bs2->add_option("--port", o.port, "server port (default 80 or 443)");
    bs2->add_option("--user", o.user, "administrator login")->required();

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
