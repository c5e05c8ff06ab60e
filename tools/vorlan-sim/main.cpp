// vorlan-sim: the VORLAN employee API on loopback, for the demo, end-to-end tests and benchmarks.
#include "tools/vorlan-sim/VorlanSim.h"

#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <thread>

namespace {

// Links the signal handler to the wait loop in main. Nothing sets it back to false, so a second
// signal changes nothing.
std::atomic<bool> g_stop{false};

extern "C" void OnSignal(int) {
    g_stop = true;
}

} // namespace

// Only the option declarations, which never fail once written right, throw outside the handled
// part.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char **argv) {
    // Its member defaults double as the option defaults: capture_default_str() copies the current
    // value into the help text, so any change to a default must come before the option is
    // declared.
    vorlansim::Config config;
    std::string file;
    int generate = 0;
    int companies = 10;
    uint64_t seed = 1;

    CLI::App app{"VORLAN employee API simulator. Serves on 127.0.0.1 until SIGTERM or SIGINT.\n"
                 "Control endpoints: POST /_sim/employees (replace the list), GET|DELETE /_sim/requests\n"
                 "(request log), POST /_sim/faults/employees|states, DELETE /_sim/faults.",
                 "vorlan-sim"};
    app.add_option("--port", config.port, "Port on 127.0.0.1 (0: a free port)")->capture_default_str();
    app.add_option("--base-path", config.basePath, "Base path of the API")->capture_default_str();
    app.add_option("--employees-path", config.employeesPath, "Path of the employee list, below the base path")
        ->capture_default_str();
    app.add_option("--states-path", config.statesPath, "Path of the employee states, below the base path")
        ->capture_default_str();
    auto *fileOpt = app.add_option("--file", file, "Employee list: a JSON array or a whole list reply")
                        ->check(CLI::ExistingFile);
    // Zero passes the check and generates nothing, the same as leaving the option out. Giving it
    // together with --file is a parse error.
    app.add_option("--generate", generate, "Generate this many employees instead of reading a file")
        ->excludes(fileOpt)
        ->check(CLI::NonNegativeNumber);
    // Like --seed, this has an effect only when --generate is above zero.
    app.add_option("--companies", companies, "Companies the generated employees work for")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--seed", seed, "Seed of the generated list")->capture_default_str();
    // A reference, so the parsed values land directly in the config handed to the simulator.
    auto &cred = config.credentials;
    app.add_option("--api-version", cred.apiVersion, "Expected api-version header")->capture_default_str();
    app.add_option("--subscription-key", cred.subscriptionKey, "Expected Ocp-Apim-Subscription-Key header")
        ->capture_default_str();
    app.add_option("--tenant-id", cred.tenantId, "Expected TenantID header")->capture_default_str();
    app.add_option("--user-id", cred.userId, "Expected user.userId")->capture_default_str();
    app.add_option("--user-password", cred.userPassword, "Expected user.userPassword")->capture_default_str();
    app.add_option("--unique-id", cred.uniqueID, "Expected user.uniqueID")->capture_default_str();
    bool noAuth = false;
    app.add_flag("--no-auth", noAuth, "Accept every request without checking headers or credentials");
    // Returns from main on a parse error, and also after --help, which exits with 0.
    CLI11_PARSE(app, argc, argv);
    // The flag is the inverse of the setting, and the simulator takes its config by value, so this
    // belongs after parsing and before construction.
    config.checkCredentials = !noAuth;

    try {
        vorlansim::VorlanSim sim(config);
        if (!file.empty())
            sim.LoadEmployeesFile(file);
        else if (generate > 0)
            sim.SetEmployees(vorlansim::GenerateEmployees(generate, companies, seed));

        // Installed before Start(), so a signal that arrives during startup is remembered and the
        // loop below ends at its first test.
        std::signal(SIGINT, OnSignal);
        std::signal(SIGTERM, OnSignal);
        sim.Start();
        // Printed once the port is bound, so with --port 0 it tells the caller which port was
        // chosen. std::endl flushes it even into a pipe; the details go to stderr, leaving this
        // the only line main writes to stdout while serving.
        std::cout << "vorlan-sim listening on " << sim.rootUrl() << std::endl;
        std::cerr << "vorlan-sim: " << sim.EmployeeCount() << " employees, API at " << sim.apiUrl()
                  << std::endl;
        // A signal handler may only set a flag; the main thread looks at it a few times a second.
        while (!g_stop)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        sim.Stop();
    } catch (const std::exception &e) {
        // Reached when loading the list or starting fails; the simulator has already been
        // destroyed by then.
        std::cerr << "vorlan-sim: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
