#pragma once

#include <string>
#include <vector>

// The service program's switches, parsed into a plain struct so they can be tested alone.
struct ServiceOptions {
    enum class Mode { Run, Install, Uninstall, RunOnce, Config, Status, Plan, Explain, Sync, Help, Error };
    Mode mode = Mode::Run;
    std::string message; // help text or parse error for Help / Error
    int exitCode = 0;    // for Help / Error

    // config subcommands
    enum class ConfigAction { None, List, Get, Set, Unset, Defaults, Bs2 };
    ConfigAction action = ConfigAction::None;
    std::string name;
    std::string value;
    bool setInt = false;
    bool setSecret = false;
    bool bs2Https = true;
    std::string host;
    std::string port;
    std::string user;

    // status, plan, explain, sync
    bool json = false;             // status --json, plan --json
    std::string dir;               // status --dir: the data folder to read
    std::vector<std::string> only; // plan --only, sync --only: nifs in the order given
    std::string nif;               // explain NIF
};

ServiceOptions ParseServiceCommandLine(const std::vector<std::string> &args); // args without argv[0]
