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

} // namespace
