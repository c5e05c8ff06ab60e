// The BS2_VORLAN program as a child process (the POSIX child-process helper of the tests).
#include "service/ServiceFixture.h"

namespace servicetest {

namespace {

std::vector<std::string> ServiceArgv(const std::vector<std::string> &args) {
    std::vector<std::string> argv{ServiceProgram().string()};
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

ServiceProcess::ServiceProcess(const std::vector<std::string> &args,
                               const std::map<std::string, std::string> &env, const std::string &stdinText)
    : ChildProcess(ServiceArgv(args), ServiceOptions(env, stdinText)) {}

} // namespace servicetest
