/*
 * Sets up a private environment for running the service program and reads back what a run leaves
 * behind. Constructing ServiceEnvironment starts both simulators, and WriteSettings then stores
 * their addresses, so it has to be called before a ServiceProcess that relies on them. After the
 * run, LogText and StatusOf read the service folder afresh on each call, and Text and Member pick
 * single values out of the parsed status.
 */
#include "service/ServiceFixture.h"

#include "Generics/APIRegistry.h"
#include "Generics/Parameters.h"
#include "Generics/Utf8Path.h"
#include "support/ServiceSettings.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace servicetest {

namespace fs = std::filesystem;

ServiceEnvironment::ServiceEnvironment() {
    InitAppIdentity("VORLAN", "VORLAN Access To Biostar 2", "V.1.0.0", "", TProgramKind::Service);
    bs2 = std::make_unique<bs2sim::Bs2Sim>();
    bs2->Start();
    vorlan = std::make_unique<vorlansim::VorlanSim>();
    vorlan->Start();
    vorlan->SetEmployees(vorlansim::GenerateEmployees(6, 2, 7));
    testsupport::WriteFileText(folder_.path() / "bbdd.db3", "");
}

ServiceEnvironment::~ServiceEnvironment() {
    vorlan->Stop();
    bs2->Stop();
}

void ServiceEnvironment::WriteSettings() {
    testsupport::WriteVorlanSettings(
        testsupport::VorlanSettings::Of(vorlan->apiUrl(), vorlan->config().credentials));
    testsupport::WriteBs2Settings({bs2->BaseUrl()});
    testsupport::WriteScheduleSettings();
    TAPIRegistry::SetString(AppConfFolder, "E_user_group", "Externos");
    // The share limit of the deletion brake would hold the one deletion of these six employees;
    // the brake has tests of its own.
    TAPIRegistry(AppConfFolder, true).WriteInteger("delete-brake-percent", 0);
    // The quotes keep the path in one piece if the folder name contains spaces.
    TAPIRegistry::SetString(AppServiceName, "ImagePath",
                            "\"" + (folder_.path() / "BS2_VORLAN").string() + "\"");
}

std::string ServiceEnvironment::LogText() const {
    std::vector<fs::path> files;
    std::error_code ec;
    // With the error code overload, a missing logs folder gives an empty range instead of an
    // exception, so the result is an empty text.
    for (const auto &e : fs::directory_iterator(folder_.path() / "logs", ec))
        if (e.path().filename().string().rfind("log_", 0) == 0)
            files.push_back(e.path());
    // Directory iteration has no defined order; sorting makes the joined text repeatable.
    std::sort(files.begin(), files.end());
    std::string text;
    for (const auto &f : files)
        text += testsupport::ReadFileText(f);
    return text;
}

namespace {

// The program path goes first as argv[0], so {"x"} becomes {path, "x"}.
std::vector<std::string> ServiceArgv(const std::vector<std::string> &args) {
    std::vector<std::string> argv{PathUtf8(ServiceProgram())};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

testsupport::ChildProcess::Options ServiceOptions(const std::map<std::string, std::string> &env,
                                                  const std::string &stdinText) {
    testsupport::ChildProcess::Options o;
    o.env = env;
    o.stdinText = stdinText;
    return o;
}

} // namespace

// The base class needs its arguments before any member exists, hence free functions build them.
ServiceProcess::ServiceProcess(const std::vector<std::string> &args,
                               const std::map<std::string, std::string> &env, const std::string &stdinText)
    : ChildProcess(ServiceArgv(args), ServiceOptions(env, stdinText)) {}

json::DocumentPtr StatusOf(const ServiceEnvironment &env) {
    return json::Parse(testsupport::ReadFileText(env.ServiceFolder() / "status.json"));
}

// A stored string "null" or "?" looks the same as the fallback.
std::string Text(const json::Value &status, const char *path) {
    const json::Value *v = json::FindPath(status, path);
    return v && v->IsString() ? v->GetString() : (v && v->IsNull() ? "null" : "?");
}

// A stored -1 cannot be told from a missing or non-integer member.
int Member(const json::Value &status, const char *path) {
    const json::Value *v = json::FindPath(status, path);
    return v && v->IsInt() ? v->GetInt() : -1;
}

fs::path ServiceProgram() {
    return testsupport::BinaryDir() / "service" / "BS2_VORLAN";
}

} // namespace servicetest
