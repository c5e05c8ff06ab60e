#pragma once

// A client talking to an in-process simulator over loopback.
#include "Generics/AppError.h"
#include "bs2_api/BS2_API.h"
#include "tools/bs2-sim/Bs2Sim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace bs2test {

class SimTest : public ::testing::Test {
protected:
    bs2sim::Bs2Sim sim;
    TDM_BS2API api;
    TResponse response;
    // The pauses the client asked for before its retries, in order; nobody waits for them.
    std::vector<std::chrono::milliseconds> retryWaits;

    void SetUp() override {
        api.SetRetryWait([this](std::chrono::milliseconds d) { retryWaits.push_back(d); });
        sim.Start();
    }

    void LogIn() {
        api.Login(response, sim.BaseUrl(), "admin", "admin");
        ASSERT_TRUE(response.ok);
        ASSERT_FALSE(api.bs_session_id.empty());
        sim.ClearRequests();
    }

    bs2sim::LoggedRequest Last() const {
        auto log = sim.Requests();
        EXPECT_FALSE(log.empty());
        return log.empty() ? bs2sim::LoggedRequest{} : log.back();
    }

    // The next request to `path` (below /api/) is answered with `body` and `status`.
    void ReplyOnce(const std::string &method, const std::string &path, const std::string &body,
                   int status = 0) {
        bs2sim::Fault f;
        f.method = method;
        f.path = path;
        f.count = 1;
        f.body = body;
        f.status = status;
        sim.AddFault(f);
    }

    void FailOnce(const std::string &method, const std::string &path, int status,
                  const std::string &code = "") {
        Fail(method, path, status, code, 1);
    }
    // Every request to `path` from now on; a read is then refused however often it is retried.
    void FailEvery(const std::string &method, const std::string &path, int status,
                   const std::string &code = "") {
        Fail(method, path, status, code, -1);
    }
    void Fail(const std::string &method, const std::string &path, int status, const std::string &code,
              int count) {
        bs2sim::Fault f;
        f.method = method;
        f.path = path;
        f.count = count;
        f.status = status;
        f.code = code;
        f.message = "injected";
        sim.AddFault(f);
    }

    // Requests to `path` find their connection closed without a reply (`count` of them; -1: all).
    void Drop(const std::string &method, const std::string &path, int count = -1) {
        bs2sim::Fault f;
        f.method = method;
        f.path = path;
        f.drop = true;
        f.count = count;
        sim.AddFault(f);
    }

    int GroupId(const std::string &name) const {
        auto g = sim.FindGroupByName(name);
        return g ? g->id : 0;
    }
};

// Message of the AppError that `f` throws; fails the test when it throws nothing.
template <class F> std::string ErrorOf(F &&f) {
    try {
        f();
    } catch (const AppError &e) {
        return e.what();
    } catch (const std::exception &e) {
        ADD_FAILURE() << "not an AppError: " << e.what();
        return e.what();
    }
    ADD_FAILURE() << "no error was raised";
    return "";
}

} // namespace bs2test
