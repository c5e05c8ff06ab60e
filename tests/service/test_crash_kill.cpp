// The service killed (SIGKILL) at many points of a synchronisation run, then a complete run: the
// journal always opens, BioStar 2 ends exactly as after an uninterrupted run, and the log keeps
// every line written before the kill.
#include "Generics/APIRegistry.h"
#include "Generics/Parameters.h"
#include "service/CrashSupport.h"
#include "service/ServiceFixture.h"
#include "support/HoldingProxy.h"
#include "sync/LastVorlanQuery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>

using namespace std::chrono_literals;
using servicetest::ServiceEnvironment;
using servicetest::ServiceProcess;
using testsupport::HoldingProxy;

namespace {

// Both simulators, the settings and a journal, with BioStar 2 reached through the holding front.
struct Installation {
    ServiceEnvironment env;
    HoldingProxy proxy{*env.bs2};

    Installation() {
        env.WriteSettings();
        TAPIRegistry::SetString(AppConfFolder, "bs2-api-url", proxy.BaseUrl());
        // Small pages and batches, so that a run meets many of them to be killed in.
        TAPIRegistry::SetInteger(AppConfFolder, "bs2-page-size", 4);
    }
    std::map<std::string, std::string> Environment() const {
        return {{"BS2_VORLAN_REGISTRY_ROOT", env.RegistryRoot().string()},
                {"LC_ALL", "C"},
                {"BS2_VORLAN_APPLY_BATCH", "3"}};
    }
    std::filesystem::path Journal() const { return env.ServiceFolder() / TdmLastVorlanQuery::FileName; }

    // One complete refresh cycle; the exit status of the program.
    int CompleteRun() {
        proxy.HoldAt(0, HoldingProxy::Hold::BeforeHandling);
        ServiceProcess p({"--run-once"}, Environment());
        int status = p.Wait(60s);
        output = p.Output() + p.Errors();
        return status;
    }
    std::string output;
};

// The lines the program had written to standard output (each after its log entry was written),
// without a last line cut short by the kill.
std::vector<std::string> OutputLines(const std::string &out) {
    std::vector<std::string> lines;
    size_t from = 0;
    for (size_t nl = out.find('\n'); nl != std::string::npos; nl = out.find('\n', from)) {
        std::string line = out.substr(from, nl - from);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
            line.pop_back();
        if (!line.empty())
            lines.push_back(line);
        from = nl + 1;
    }
    return lines;
}

// Every entry is whole: the text ends with CR LF and each line is a stamped entry or the empty
// line that closes a block.
void ExpectWholeEntries(const std::string &log) {
    if (log.empty())
        return;
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log.substr(log.size() - 2), "\r\n") << "the log ends inside an entry";
    static const std::regex stamped(R"(^\d\d/\d\d/\d\d \d\d:\d\d:\d\d - .*$)");
    std::istringstream in(log);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        ASSERT_FALSE(line.empty() || line.back() != '\r') << "line " << n << " lacks its CR LF";
        line.pop_back();
        if (!line.empty()) {
            EXPECT_TRUE(std::regex_match(line, stamped)) << "line " << n << ": " << line;
        }
    }
}

// Each line in `lines` appears in the log, as an entry and in this order.
void ExpectLoggedInOrder(const std::string &log, const std::vector<std::string> &lines) {
    size_t at = 0;
    for (const auto &l : lines) {
        size_t p = log.find(" - " + l + "\r\n", at);
        ASSERT_NE(p, std::string::npos) << "missing from the log (or out of order): " << l;
        at = p + l.size();
    }
}

enum class Phase { First, Second };

struct KillPoint {
    const char *name;
    Phase phase; // the run killed: the first (users created) or the second (users rewritten)
    double at;   // position of the held request in the run, 0 the login, 1 the logout
    HoldingProxy::Hold hold;
};

using H = HoldingProxy::Hold;

void PrintTo(const KillPoint &p, std::ostream *os) {
    *os << p.name;
}

// The state an uninterrupted sequence of runs leaves behind.
struct Reference {
    int requests[2] = {0, 0};
    std::string state[2];
    crashtest::JournalRows journal[2];
};

class KillDuringRun : public ::testing::TestWithParam<KillPoint> {
protected:
    static void SetUpTestSuite() {
        reference_ = new Reference;
        Installation in;
        in.env.vorlan->SetEmployees(crashtest::FirstList());
        ASSERT_EQ(in.CompleteRun(), 0) << in.output;
        reference_->requests[0] = in.proxy.Count();
        reference_->state[0] = crashtest::Bs2State(*in.env.bs2);
        reference_->journal[0] = crashtest::ReadJournal(in.Journal());
        in.env.vorlan->SetEmployees(crashtest::SecondList());
        ASSERT_EQ(in.CompleteRun(), 0) << in.output;
        reference_->requests[1] = in.proxy.Count();
        reference_->state[1] = crashtest::Bs2State(*in.env.bs2);
        reference_->journal[1] = crashtest::ReadJournal(in.Journal());
    }
    static void TearDownTestSuite() {
        delete reference_;
        reference_ = nullptr;
    }
    static Reference *reference_;
};

Reference *KillDuringRun::reference_ = nullptr;

TEST_P(KillDuringRun, TheNextCompleteRunEndsAsAnUninterruptedOne) {
    ASSERT_NE(reference_, nullptr);
    const KillPoint &point = GetParam();
    const int run = point.phase == Phase::First ? 0 : 1;
    const int total = reference_->requests[run];
    ASSERT_GT(total, 20) << "the run is too short to spread the kills over";
    // The runs before the killed one and the reference sanity: different states, whole journals.
    ASSERT_NE(reference_->state[0], reference_->state[1]);

    Installation in;
    in.env.vorlan->SetEmployees(crashtest::FirstList());
    if (point.phase == Phase::Second) {
        ASSERT_EQ(in.CompleteRun(), 0) << in.output;
        in.env.vorlan->SetEmployees(crashtest::SecondList());
    }
    const std::string logBefore = in.env.LogText();

    const int k = std::clamp(static_cast<int>(std::lround(point.at * (total - 1))) + 1, 1, total);
    in.proxy.HoldAt(k, point.hold);
    std::vector<std::string> written;
    {
        ServiceProcess p({"--run-once"}, in.Environment());
        ASSERT_TRUE(in.proxy.WaitHeld(30s)) << "request " << k << " of " << total << " never came\n"
                                            << p.Output() << p.Errors();
        p.Signal(SIGKILL);
        EXPECT_EQ(p.Wait(30s), 128 + SIGKILL);
        written = OutputLines(p.Output());
        in.proxy.Release();
    }
    ASSERT_FALSE(written.empty());

    // The log holds every line written before the kill, and only whole entries.
    const std::string logAfterKill = in.env.LogText();
    EXPECT_EQ(logAfterKill.compare(0, logBefore.size(), logBefore), 0) << "earlier entries changed";
    ExpectWholeEntries(logAfterKill);
    ExpectLoggedInOrder(logAfterKill.substr(logBefore.size()), written);

    // The journal opens as the next run opens it, and is sound.
    {
        TdmLastVorlanQuery journal;
        ASSERT_NO_THROW(journal.connectar(in.env.ServiceFolderText()));
        EXPECT_NO_THROW(journal.existeix("probe"));
        journal.desconnectar();
    }
    EXPECT_EQ(crashtest::JournalIntegrity(in.Journal()), "ok");

    // A complete run sets everything right.
    ASSERT_EQ(in.CompleteRun(), 0) << in.output;
    EXPECT_EQ(crashtest::LineDiff(reference_->state[run], crashtest::Bs2State(*in.env.bs2)), "") << in.output;
    EXPECT_EQ(crashtest::ReadJournal(in.Journal()), reference_->journal[run]);
    const std::string logFinal = in.env.LogText();
    EXPECT_EQ(logFinal.compare(0, logAfterKill.size(), logAfterKill), 0);
    ExpectWholeEntries(logFinal);
    EXPECT_NE(logFinal.find(" - END upgrades from VORLAN to BS2 (1)\r\n\r\n", logAfterKill.size()),
              std::string::npos);
}

// Kill points spread over each run, each way of holding met at several places.
const KillPoint kKillPoints[] = {
    {"FirstRunAtLogin", Phase::First, 0.0, H::BeforeHandling},
    {"FirstRunLoginApplied", Phase::First, 0.0, H::AfterHandling},
    {"FirstRunEarly", Phase::First, 0.07, H::AsReplyLeaves},
    {"FirstRunFifth", Phase::First, 0.2, H::AfterHandling},
    {"FirstRunThird", Phase::First, 0.33, H::BeforeHandling},
    {"FirstRunHalf", Phase::First, 0.5, H::AsReplyLeaves},
    {"FirstRunTwoThirds", Phase::First, 0.66, H::AfterHandling},
    {"FirstRunLate", Phase::First, 0.85, H::BeforeHandling},
    {"FirstRunLastWrite", Phase::First, 0.98, H::AsReplyLeaves},
    {"FirstRunAtLogout", Phase::First, 1.0, H::AfterHandling},
    {"SecondRunAtLogin", Phase::Second, 0.0, H::AsReplyLeaves},
    {"SecondRunEarly", Phase::Second, 0.1, H::BeforeHandling},
    {"SecondRunFifth", Phase::Second, 0.2, H::AsReplyLeaves},
    {"SecondRunThird", Phase::Second, 0.3, H::AfterHandling},
    {"SecondRunHalf", Phase::Second, 0.5, H::BeforeHandling},
    {"SecondRunTwoThirds", Phase::Second, 0.65, H::AsReplyLeaves},
    {"SecondRunLate", Phase::Second, 0.8, H::AfterHandling},
    {"SecondRunNearEnd", Phase::Second, 0.93, H::BeforeHandling},
    {"SecondRunAtLogout", Phase::Second, 1.0, H::AsReplyLeaves},
};

INSTANTIATE_TEST_SUITE_P(Points, KillDuringRun, ::testing::ValuesIn(kKillPoints),
                         [](const ::testing::TestParamInfo<KillPoint> &info) { return info.param.name; });

TEST(KillWhileFetching, TheListRequestInFlightLeavesNothingToMend) {
    Installation in;
    in.env.vorlan->SetEmployees(crashtest::FirstList());
    vorlansim::Fault slow;
    slow.delay = 60s;
    slow.times = 1;
    in.env.vorlan->SetFault(vorlansim::Endpoint::Employees, slow);
    {
        ServiceProcess p({"--run-once"}, in.Environment());
        ASSERT_TRUE(testsupport::WaitUntil([&] { return in.env.vorlan->RequestCount() == 1; }, 30s));
        p.Signal(SIGKILL);
        EXPECT_EQ(p.Wait(30s), 128 + SIGKILL);
        ExpectWholeEntries(in.env.LogText());
        ExpectLoggedInOrder(in.env.LogText(), OutputLines(p.Output()));
    }
    in.env.vorlan->ClearFaults();
    EXPECT_EQ(in.proxy.Count(), 0) << "BioStar 2 is contacted only once the list is there";
    ASSERT_EQ(in.CompleteRun(), 0) << in.output;
    EXPECT_EQ(
        in.env.bs2->Users().size(), crashtest::FirstList().size() - [] {
            size_t inactive = 0;
            for (const auto &e : crashtest::FirstList())
                inactive += e.datesCortsCenters.back().reason == vorlansim::kInactiveReason;
            return inactive;
        }());
}

} // namespace
