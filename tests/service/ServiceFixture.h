#pragma once

// A service folder, a private settings store and both simulators, with the settings written as
// the settings program writes them; and a way to run the BS2_VORLAN program against them.
#include "Generics/Json.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"
#include "tools/bs2-sim/Bs2Sim.h"
#include "tools/vorlan-sim/VorlanSim.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace servicetest {

class ServiceEnvironment {
public:
    ServiceEnvironment();
    ~ServiceEnvironment();

    // Writes VORLAN and BioStar 2 settings pointing at the simulators, the schedule defaults and
    // ImagePath naming an executable in the service folder.
    void WriteSettings();

    std::filesystem::path ServiceFolder() const { return folder_.path(); }
    std::string ServiceFolderText() const { return folder_.withSeparator(); }
    std::filesystem::path RegistryRoot() const { return registry_.root(); }
    // All log files of the service folder, in name order, concatenated.
    std::string LogText() const;

    testsupport::ScopedRegistryRoot registry_;
    testsupport::TempDir folder_;
    std::unique_ptr<bs2sim::Bs2Sim> bs2;
    std::unique_ptr<vorlansim::VorlanSim> vorlan;
};

// The BS2_VORLAN program as a child process.
class ServiceProcess : public testsupport::ChildProcess {
public:
    ServiceProcess(const std::vector<std::string> &args, const std::map<std::string, std::string> &env,
                   const std::string &stdinText = "");
    // Exit status, or -1 when it did not end in time (then it is killed).
    int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        return ChildProcess::Wait(timeout);
    }
};

std::filesystem::path ServiceProgram();

// The status file of the service folder, parsed (null when it is missing or not JSON), and the
// text or integer at a dotted path of it ("null" for a null, "?" or -1 for anything else).
json::DocumentPtr StatusOf(const ServiceEnvironment &env);
std::string Text(const json::Value &status, const char *path);
int Member(const json::Value &status, const char *path);

} // namespace servicetest
