// Simulator faults during a refresh cycle (error statuses, dropped connections, replies slower
// than shortened time-outs, invalid JSON): the cycle ends or goes on as it should, and the next
// cycle without faults leaves BioStar 2 and the journal exactly as cycles without faults do.
#include "Generics/APIRegistry.h"
#include "Generics/Parameters.h"
#include "bs2_api/BS2_API.h"
#include "service/CrashSupport.h"
#include "service/ServiceFixture.h"
#include "service/UService.h"
#include "sync/LastVorlanQuery.h"
#include "vorlan_api/GetVorlanRequest.h"

#include <gtest/gtest.h>

#include <functional>

using namespace std::chrono_literals;
using servicetest::ServiceEnvironment;

namespace {

constexpr auto kConnectTimeout = 2000ms;
constexpr auto kStallTimeout = 200ms;
constexpr auto kSlowerThanTimeOut = 2000ms;
const std::string kRunError = "\"for JV in JA do\" ERROR: ";
const std::string kCycleError = "VORLAN -> getEmployees ERROR:";

// The service's modules in this process, with the simulators and settings of a service folder.
struct Service {
    ServiceEnvironment env;
    TDM_BS2API bs2api;
    TdmGetVorlanRequest vorlan;
    TdmLastVorlanQuery journal;
    TBS2_TemplateService_Service module{bs2api, vorlan, journal};
    std::vector<std::string> lines; // of the last cycle

    Service() {
        env.WriteSettings();
        module.ServiceCreate();
        module.SetServiceFolder(env.ServiceFolderText());
        module.Log = [this](const std::string &line) { lines.push_back(line); };
        bs2api.SetTimeouts(kConnectTimeout, kStallTimeout);
        bs2api.SetRetryWait([](std::chrono::milliseconds) {});
        vorlan.SetTimeouts(kConnectTimeout, kStallTimeout);
    }
    bool Cycle(const std::vector<vorlansim::Employee> &list) {
        env.vorlan->SetEmployees(list);
        lines.clear();
        env.bs2->ClearRequests();
        return module.TimerRefreshUsers().Completed();
    }
    std::filesystem::path Journal() const { return env.ServiceFolder() / TdmLastVorlanQuery::FileName; }
    std::string Lines() const {
        std::string all;
        for (const auto &l : lines)
            all += l + "\n";
        return all;
    }
    bool HasLineStartingWith(const std::string &prefix) const {
        for (const auto &l : lines)
            if (l.rfind(prefix, 0) == 0)
                return true;
        return false;
    }
};

bs2sim::Fault Bs2Fault(const std::string &method, const std::string &path, int count = -1) {
    bs2sim::Fault f;
    f.method = method;
    f.path = path;
    f.count = count;
    return f;
}

struct FaultCase {
    const char *name;
    std::function<void(Service &)> inject;
    bool completes;           // the cycle reports a complete synchronisation
    std::string line;         // a line of the faulty cycle begins with this
    bool bs2Contacted = true; // whether the cycle reached BioStar 2 at all
};

void PrintTo(const FaultCase &c, std::ostream *os) {
    *os << c.name;
}

class FaultDuringCycle : public ::testing::TestWithParam<FaultCase> {
protected:
    // Two cycles without faults: the first list, then the second.
    static void SetUpTestSuite() {
        Service s;
        ASSERT_TRUE(s.Cycle(crashtest::FirstList())) << s.Lines();
        ASSERT_TRUE(s.Cycle(crashtest::SecondList())) << s.Lines();
        state_ = new std::string(crashtest::Bs2StateByGroupName(*s.env.bs2));
        journal_ = new crashtest::JournalRows(crashtest::ReadJournal(s.Journal()));
    }
    static void TearDownTestSuite() {
        delete state_;
        delete journal_;
    }
    static std::string *state_;
    static crashtest::JournalRows *journal_;
};

std::string *FaultDuringCycle::state_ = nullptr;
crashtest::JournalRows *FaultDuringCycle::journal_ = nullptr;

TEST_P(FaultDuringCycle, EndsOrGoesOnAsItShouldAndTheNextCycleMendsAll) {
    ASSERT_NE(state_, nullptr);
    const FaultCase &c = GetParam();
    Service s;
    ASSERT_TRUE(s.Cycle(crashtest::FirstList())) << s.Lines();

    c.inject(s);
    EXPECT_EQ(s.Cycle(crashtest::SecondList()), c.completes) << s.Lines();
    EXPECT_TRUE(s.HasLineStartingWith(c.line)) << "no line begins with: " << c.line << "\n" << s.Lines();
    EXPECT_EQ(s.lines.front(), "START upgrades from VORLAN to BS2 (2)");
    EXPECT_EQ(s.lines.back(), "END upgrades from VORLAN to BS2 (2)\r\n");
    EXPECT_EQ(!s.env.bs2->Requests().empty(), c.bs2Contacted);
    if (c.completes) {
        EXPECT_FALSE(s.HasLineStartingWith(kRunError)) << s.Lines();
    }

    s.env.bs2->ClearFaults();
    s.env.vorlan->ClearFaults();
    ASSERT_TRUE(s.Cycle(crashtest::SecondList())) << s.Lines();
    // Group ids may differ from those of cycles without faults, since a fault can change the order
    // in which groups are first needed; names, places and members may not.
    EXPECT_EQ(crashtest::LineDiff(*state_, crashtest::Bs2StateByGroupName(*s.env.bs2)), "") << s.Lines();
    EXPECT_EQ(crashtest::ReadJournal(s.Journal()), *journal_);
}

void VorlanFault(Service &s, const vorlansim::Fault &f) {
    s.env.vorlan->SetFault(vorlansim::Endpoint::Employees, f);
}

const FaultCase kCases[] = {
    {"Bs2ErrorStatusOnEveryUserWrite",
     [](Service &s) {
         auto f = Bs2Fault("PUT", "users/*");
         f.status = 500;
         s.env.bs2->AddFault(f);
     },
     // The bulk update and the users' own writes after it fail alike: three server errors in a
     // row end the run.
     false, kRunError + "BioStar 2 failed 3 requests in a row: HTTP 500"},
    {"Bs2ErrorStatusOnGroupLists",
     [](Service &s) {
         auto f = Bs2Fault("POST", "v2/user_groups/search", 3);
         f.status = 503;
         s.env.bs2->AddFault(f);
     },
     // Three server errors in a row (a read and its retries): given up on as a server that does
     // not answer.
     false, kRunError + "BioStar 2 failed 3 requests in a row: HTTP 503"},
    // Reads are sent again after a dropped connection (the transport itself tries a kept-alive
    // connection once more), so the first employee is written all the same.
    {"Bs2DroppedConnectionsOnUserReads",
     [](Service &s) {
         auto f = Bs2Fault("GET", "users/*", 3);
         f.drop = true;
         s.env.bs2->AddFault(f);
     },
     true, "REDATED: id:"},
    {"Bs2WriteSlowerThanTheTimeOut",
     [](Service &s) {
         // The bulk update, then the first user's write of its own.
         auto f = Bs2Fault("PUT", "users/*", 2);
         f.delay = kSlowerThanTimeOut;
         s.env.bs2->AddFault(f);
     },
     true, "Error creating user "},
    {"Bs2InvalidJsonForUserReads",
     [](Service &s) {
         auto f = Bs2Fault("GET", "users/*", 2);
         f.malformed = true;
         s.env.bs2->AddFault(f);
     },
     // The second read is the inactive worker's: unreadable, its deletion is still tried.
     true, "DELETED "},
    {"Bs2InvalidJsonAfterAGroupIsCreated",
     [](Service &s) {
         auto f = Bs2Fault("POST", "user_groups", 1);
         f.malformed = true;
         f.afterHandling = true;
         s.env.bs2->AddFault(f);
     },
     true, "NEW="},
    {"Bs2DroppedConnectionOnADeletion",
     [](Service &s) {
         auto f = Bs2Fault("DELETE", "users");
         f.drop = true;
         s.env.bs2->AddFault(f);
     },
     // A failed deletion is logged and the run goes on.
     true, "Error Deleting "},
    {"Bs2LoginOnceSlowerThanTheTimeOut",
     [](Service &s) {
         auto f = Bs2Fault("POST", "login", 1);
         f.delay = kSlowerThanTimeOut;
         s.env.bs2->AddFault(f);
     },
     true, "Biostar2 Login - OK"},
    {"Bs2LoginAlwaysSlowerThanTheTimeOut",
     [](Service &s) {
         auto f = Bs2Fault("POST", "login");
         f.delay = kSlowerThanTimeOut;
         s.env.bs2->AddFault(f);
     },
     false, kRunError + "Operation timed out"},
    {"Bs2InvalidJsonAtLogin",
     [](Service &s) {
         auto f = Bs2Fault("POST", "login", 1);
         f.malformed = true;
         s.env.bs2->AddFault(f);
     },
     false, kRunError},
    {"Bs2ErrorStatusAtLogout",
     [](Service &s) {
         auto f = Bs2Fault("POST", "logout", 1);
         f.status = 500;
         s.env.bs2->AddFault(f);
     },
     false, kRunError + "HTTPProtocolError:"},
    {"Bs2ServerGoneMidRun",
     [](Service &s) {
         // Every request after the reads (login, the users list, the groups) finds the
         // connection closed.
         auto f = Bs2Fault("", "");
         f.skip = 3;
         f.drop = true;
         s.env.bs2->AddFault(f);
     },
     false, kRunError},
    {"VorlanErrorStatusWithoutJson",
     [](Service &s) {
         vorlansim::Fault f;
         f.status = 500;
         f.body = "Internal Server Error";
         f.contentType = "text/plain";
         VorlanFault(s, f);
     },
     false, kRunError + "VORLAN answered HTTP 500: Internal Server Error"},
    {"VorlanErrorStatusWithJson",
     [](Service &s) {
         vorlansim::Fault f;
         f.status = 503;
         f.body = R"({"statusCode":503,"message":"Service Unavailable"})";
         VorlanFault(s, f);
     },
     false, kRunError + R"(VORLAN answered HTTP 503: {"statusCode":503,"message":"Service Unavailable"})"},
    {"VorlanDroppedConnection",
     [](Service &s) {
         vorlansim::Fault f;
         f.drop = true;
         VorlanFault(s, f);
     },
     false, kCycleError, false},
    {"VorlanSlowerThanTheTimeOut",
     [](Service &s) {
         vorlansim::Fault f;
         f.delay = kSlowerThanTimeOut;
         VorlanFault(s, f);
     },
     false, kCycleError, false},
    {"VorlanInvalidJson",
     [](Service &s) {
         vorlansim::Fault f;
         f.status = 200;
         f.body = R"({"EmployeesStatusResponse":{"Employees":[{"nif":"1)";
         VorlanFault(s, f);
     },
     false, kRunError + R"(VORLAN answered HTTP 200: {"EmployeesStatusResponse":{"Employees":[{"nif":"1)"},
    {"VorlanReplyNestedTooDeep",
     [](Service &s) {
         vorlansim::Fault f;
         f.status = 200;
         f.body = R"({"EmployeesStatusResponse":{"Employees":)" + testsupport::NestedJson(100000) + "}}";
         VorlanFault(s, f);
     },
     false, kCycleError + "The VORLAN reply is nested deeper than 512 levels", false},
    {"VorlanReplyTricklingPastTheOverallLimit",
     [](Service &s) {
         TAPIRegistry::SetInteger(AppConfFolder, "vorlan-api-total-timeout", 1);
         vorlansim::Fault f;
         // Each piece within the stall limit, all of them well past the overall one.
         f.trickleGap = 100ms;
         f.tricklePieces = 40;
         VorlanFault(s, f);
     },
     false, kCycleError + "Operation timed out after", false},
    {"Bs2ReplyNestedTooDeep",
     [](Service &s) {
         auto f = Bs2Fault("POST", "v2/user_groups/search", 1);
         f.body = R"({"Response":{"code":"0"},"UserGroupCollection":{"rows":)" +
                  testsupport::NestedJson(100000) + "}}";
         s.env.bs2->AddFault(f);
     },
     // Refused as too deep while deciding; the first write reads the list again.
     true, "UPDATED: id:"},
    {"Bs2ServerErrorsOnReadsThenAnswers",
     [](Service &s) {
         auto f = Bs2Fault("GET", "users/*", 2);
         f.status = 500;
         s.env.bs2->AddFault(f);
     },
     true, "REDATED: id:"},
    {"Bs2TooManyRequestsWithRetryAfter",
     [](Service &s) {
         auto f = Bs2Fault("POST", "v2/user_groups/search", 1);
         f.status = 429;
         f.headers.emplace_back("Retry-After", "2");
         s.env.bs2->AddFault(f);
     },
     true, "REDATED: id:"},
    {"VorlanListThatIsNotAnArray",
     [](Service &s) {
         vorlansim::Fault f;
         f.status = 200;
         f.body = R"({"EmployeesStatusResponse":{"Employees":{"nif":"12345678Z"}}})";
         VorlanFault(s, f);
     },
     false, kCycleError + "EmployeesStatusResponse.Employees is not an array", false},
};

INSTANTIATE_TEST_SUITE_P(Faults, FaultDuringCycle, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FaultCase> &info) { return info.param.name; });

} // namespace
