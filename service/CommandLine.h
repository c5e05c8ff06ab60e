#pragma once

#include "service/ExitCodes.h"

#include <functional>
#include <string>
#include <vector>

// The service program's switches, parsed into a plain struct so they can be tested alone.

struct ServiceOptions {
    enum class Mode {
        Run,
        Install,
        Uninstall,
        RunOnce,
        Config,
        Status,
        Plan,
        Explain,
        Sync,
        Brake,
        History,
        Report,
        AlertTest,
        Help,
        Error
    };
    Mode mode = Mode::Run;
    std::string message; // help text or parse error for Help / Error
    int exitCode = 0;    // for Help / Error

    // config subcommands
    enum class ConfigAction { None, List, Get, Set, Unset, Defaults, Bs2, SetBs2Url };
    ConfigAction action = ConfigAction::None;
    std::string name;
    std::string value;
    bool setInt = false;
    bool setSecret = false;
    bool force = false; // config set: a name the catalogue does not know
    bool bs2Https = true;
    std::string host;
    std::string port;
    std::string user;

    // brake subcommands
    enum class BrakeAction { None, Release, Status, Cancel };
    BrakeAction brakeAction = BrakeAction::None;
    bool yes = false; // brake release --yes: no question asked

    // status, plan, explain, sync
    bool json = false;             // status --json, plan --json
    std::string dir;               // status --dir, brake ... --dir: the data folder
    std::vector<std::string> only; // plan --only, sync --only: nifs in the order given
    std::string nif;               // explain NIF, history NIF
    int days = 0;                  // history --days: the last N days; 0 for every day kept
    int reportDays = 14;           // report expiring --days
    bool csv = false;              // report expiring --csv
};

ServiceOptions ParseServiceCommandLine(const std::vector<std::string> &args); // args without argv[0]

// "Unknown command 'frobnicate'" (or "Unknown command 'config frobnicate'") when a word where a
// subcommand belongs names none; empty otherwise. Works on any CLI11 app tree.
namespace CLI {
class App;
}
std::string UnknownCommandError(const CLI::App &app, const std::vector<std::string> &args);

// Hands the command line's definition (commands, switches, their help and the exit codes' footer)
// to `visit`: the man page is written from the same definition that parses.
void VisitServiceCommandLine(const std::function<void(const CLI::App &)> &visit);
