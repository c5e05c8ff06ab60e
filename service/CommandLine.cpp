#include "service/CommandLine.h"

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
    app.require_subcommand(0, 1);
    bool install = false, uninstall = false, runOnce = false;
    app.add_flag("--install", install, platformhelp::InstallDescription());
    app.add_flag("--uninstall", uninstall, platformhelp::UninstallDescription());
    app.add_flag(
        "--run-once", runOnce,
        "run one refresh cycle in the foreground; exit 0 when the cycle and the synchronisation completed");

    auto *config = app.add_subcommand("config", "read and write the settings, as the settings program does");
    config->require_subcommand(1);
    auto *list = config->add_subcommand("list", "every value of the settings folder, secrets masked");
    auto *get = config->add_subcommand("get", "one value");
    get->add_option("NAME", o.name, "value name")->required();
    auto *set = config->add_subcommand(
        "set", "write a value (text unless --int; --secret reads it from standard input)");
    set->add_flag("--int", o.setInt, "store a 32-bit integer");
    set->add_flag("--secret", o.setSecret, "read the value from standard input and store it scrambled");
    set->add_option("NAME", o.name, "value name")->required();
    set->add_option("VALUE", o.value, "value (not with --secret)");
    auto *unset = config->add_subcommand("unset", "remove a value");
    unset->add_option("NAME", o.name, "value name")->required();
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

    std::vector<std::string> reversed(args.rbegin(), args.rend()); // CLI11 parses a reversed vector
    try {
        app.parse(reversed);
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

    int modes = int(install) + int(uninstall) + int(runOnce) + int(config->parsed());
    if (modes > 1) {
        o.mode = ServiceOptions::Mode::Error;
        o.message = "--install, --uninstall, --run-once and config exclude each other";
        o.exitCode = 2;
        return o;
    }
    if (install)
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
