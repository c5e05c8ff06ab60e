// The program killed (SIGKILL) in the middle of a cycle, after it wrote status.json as "running":
// the file is whole and says so, a later cycle replaces it, and a dead pid never blocks sync.
#include "Generics/APIRegistry.h"
#include "Generics/Json.h"
#include "Generics/Parameters.h"
#include "service/ServiceFixture.h"
#include "support/LoopbackServer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <mutex>

using namespace std::chrono_literals;
using servicetest::ServiceEnvironment;
using servicetest::ServiceProcess;

namespace {

// A VORLAN stand-in that receives the list request and holds it, unanswered, until released.
class HeldVorlan {
public:
    HeldVorlan() {
        server_.server.Post(".*", [this](const httplib::Request &, httplib::Response &res) {
            std::unique_lock<std::mutex> lock(mu_);
            ++received_;
            cv_.notify_all();
            cv_.wait(lock, [this] { return released_; });
            res.status = 503;
        });
        server_.Start();
    }
    ~HeldVorlan() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            released_ = true;
        }
        cv_.notify_all();
        server_.Stop();
    }
    std::string Url() const { return server_.url("/api/vorlancae"); }
    bool WaitReceived(int n, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return received_ >= n; });
    }

private:
    testsupport::LoopbackServer server_;
    std::mutex mu_;
    std::condition_variable cv_;
    int received_ = 0;
    bool released_ = false;
};

std::map<std::string, std::string> Env(const ServiceEnvironment &env) {
    return {{"BS2_VORLAN_REGISTRY_ROOT", env.RegistryRoot().string()}, {"LC_ALL", "C"}};
}

std::string Member(const json::Value &v, const char *path) {
    const json::Value *m = json::FindPath(v, path);
    if (!m)
        return "?";
    return m->IsString() ? m->GetString() : (m->IsInt() ? std::to_string(m->GetInt()) : "other");
}

TEST(KillDuringCycle, StatusFileIsWholeAndANewCycleReplacesIt) {
    ServiceEnvironment env;
    env.WriteSettings();
    const std::string vorlanUrl = env.vorlan->apiUrl();
    const auto statusFile = env.ServiceFolder() / "status.json";
    HeldVorlan held;

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        TAPIRegistry::SetString(AppConfFolder, "E_api_url", held.Url());
        ServiceProcess p({"--run-once"}, Env(env));
        // The request is sent after the status says "running".
        ASSERT_TRUE(held.WaitReceived(round, 60s));
        p.Signal(SIGKILL);
        p.Wait();
        auto status = json::Parse(testsupport::ReadFileText(statusFile));
        ASSERT_TRUE(status) << testsupport::ReadFileText(statusFile);
        EXPECT_EQ(Member(*status, "state"), "running");
        // The completed run before the kill is still what the file reports.
        EXPECT_EQ(Member(*status, "last_run.outcome"), round == 1 ? "?" : "completed");

        // A later cycle runs, and a sync is not refused by the dead process's "running".
        TAPIRegistry::SetString(AppConfFolder, "E_api_url", vorlanUrl);
        ServiceProcess again({"--run-once"}, Env(env));
        ASSERT_EQ(again.Wait(), 0) << again.Output() << again.Errors();
        status = json::Parse(testsupport::ReadFileText(statusFile));
        ASSERT_TRUE(status);
        EXPECT_EQ(Member(*status, "state"), "idle");
        EXPECT_EQ(Member(*status, "last_run.outcome"), "completed");
    }
    TAPIRegistry::SetString(AppConfFolder, "E_api_url", held.Url());
    ServiceProcess p({"--run-once"}, Env(env));
    ASSERT_TRUE(held.WaitReceived(3, 60s));
    p.Signal(SIGKILL);
    p.Wait();
    TAPIRegistry::SetString(AppConfFolder, "E_api_url", vorlanUrl);
    const std::string nif = env.vorlan->EmployeeCount() ? vorlansim::GenerateEmployees(6, 2, 7)[0].nif : "";
    ServiceProcess sync({"sync", "--only", nif}, Env(env));
    EXPECT_EQ(sync.Wait(), 0) << sync.Output() << sync.Errors();
}

// After the kill, "status" does not take the dead process for a running cycle, and the service's
// next start records that cycle as failed, so that the failures in a row count it.
TEST(KillDuringCycle, TheCycleOfAnEndedProcessIsRecordedAsFailed) {
    ServiceEnvironment env;
    env.WriteSettings();
    HeldVorlan held;
    TAPIRegistry::SetString(AppConfFolder, "E_api_url", held.Url());
    const auto statusFile = env.ServiceFolder() / "status.json";
    ServiceProcess p({"--run-once"}, Env(env));
    ASSERT_TRUE(held.WaitReceived(1, 60s));
    p.Signal(SIGKILL);
    p.Wait();
    auto status = json::Parse(testsupport::ReadFileText(statusFile));
    ASSERT_TRUE(status);
    ASSERT_EQ(Member(*status, "state"), "running");
    const std::string pid = Member(*status, "pid");

    ServiceProcess shown({"status", "--dir", env.ServiceFolder().string()}, Env(env));
    EXPECT_EQ(shown.Wait(), 1);
    EXPECT_NE(
        shown.Output().find("State:         interrupted: process " + pid + " ended during a refresh cycle"),
        std::string::npos)
        << shown.Output();
    EXPECT_EQ(shown.Output().find("running (pid"), std::string::npos) << shown.Output();

    // The service starts; its first cycle is far off.
    auto env2 = Env(env);
    env2["BS2_VORLAN_FIRST_CHECK_MS"] = "600000";
    ServiceProcess service({}, env2);
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
            auto s = json::Parse(testsupport::ReadFileText(statusFile));
            return s && Member(*s, "state") == "idle";
        },
        30s))
        << service.Errors();
    status = json::Parse(testsupport::ReadFileText(statusFile));
    ASSERT_TRUE(status);
    EXPECT_EQ(Member(*status, "last_run.outcome"), "failed");
    EXPECT_EQ(Member(*status, "last_run.message"), "the cycle was interrupted: process " + pid + " ended");
    EXPECT_EQ(Member(*status, "consecutive_failures"), "1");
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(), 0);
}

} // namespace
