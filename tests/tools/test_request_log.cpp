/*
 * Checks the request log that simulators share: what it writes as JSON, how headers are looked up,
 * and that adding from several threads loses nothing. Requests go in through Add() and are read
 * back either as parsed JSON text or as entries. The header format is fixed when the log is
 * constructed, so each format has its own test, and both use the same sample request.
 */
#include "tools/sim-log/RequestLog.h"

#include "Generics/Json.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Two headers differ only in case and a third holds a quote and a line break, so that lookup,
// duplicates and escaping can all be tested on one request.
simlog::LoggedRequest Sample() {
    return {"PUT",
            "/api/users/7",
            "a=1&b=%20",
            {{"Cookie", "x=1"}, {"cookie", "y=2"}, {"X-Te\"st", "v\n"}},
            "{\"User\":{}}"};
}

// A request as a simulator derives it, with members of its own.
struct Extended : simlog::LoggedRequest {
    int extra = 0;
};

} // namespace

TEST(RequestLog, PairsKeepEveryHeaderInOrder) {
    simlog::RequestLog<> log(simlog::THeadersJson::Pairs);
    log.Add(Sample());
    auto doc = json::Parse(log.Json());
    ASSERT_TRUE(doc && doc->IsArray() && doc->Size() == 1u);
    const json::Value &r = (*doc)[0];
    EXPECT_STREQ(r["method"].GetString(), "PUT");
    EXPECT_STREQ(r["path"].GetString(), "/api/users/7");
    EXPECT_STREQ(r["query"].GetString(), "a=1&b=%20");
    EXPECT_STREQ(r["body"].GetString(), "{\"User\":{}}");
    // Each header is a [name, value] array, which keeps order and repeated names.
    const json::Value &h = r["headers"];
    ASSERT_TRUE(h.IsArray());
    ASSERT_EQ(h.Size(), 3u);
    EXPECT_STREQ(h[0][0].GetString(), "Cookie");
    EXPECT_STREQ(h[1][0].GetString(), "cookie");
    EXPECT_STREQ(h[1][1].GetString(), "y=2");
    EXPECT_STREQ(h[2][0].GetString(), "X-Te\"st") << "names and values are escaped";
    EXPECT_STREQ(h[2][1].GetString(), "v\n");
}

TEST(RequestLog, ObjectGivesNameAndValue) {
    simlog::RequestLog<Extended> log(simlog::THeadersJson::Object);
    Extended e;
    // Assigns only the base part, so members of Extended itself are left alone.
    static_cast<simlog::LoggedRequest &>(e) = Sample();
    e.extra = 5;
    log.Add(e);
    log.Add(Extended{});
    auto doc = json::Parse(log.Json());
    ASSERT_TRUE(doc && doc->IsArray() && doc->Size() == 2u);
    const json::Value &h = (*doc)[0]["headers"];
    ASSERT_TRUE(h.IsObject());
    // "Cookie" and "cookie" stay separate keys, which makes three members.
    EXPECT_EQ(h.MemberCount(), 3u);
    EXPECT_STREQ(h["X-Te\"st"].GetString(), "v\n");
    // A request without headers still gives an object.
    EXPECT_TRUE((*doc)[1]["headers"].IsObject());
    EXPECT_EQ(log.Entries().front().extra, 5) << "the simulator's own members are kept";
}

TEST(RequestLog, HeaderLookupIgnoresCaseAndTakesTheFirst) {
    const simlog::LoggedRequest r = Sample();
    // Both cookie headers match without regard to case; the one stored first, x=1, wins.
    EXPECT_EQ(r.Header("COOKIE"), "x=1");
    EXPECT_TRUE(r.HasHeader("x-te\"st"));
    EXPECT_EQ(r.Header("Accept"), std::nullopt);
    EXPECT_FALSE(r.HasHeader("Cookie2"));
}

TEST(RequestLog, RequestsFromManyThreadsAreAllKeptAndCleared) {
    simlog::RequestLog<> log(simlog::THeadersJson::Pairs);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&log, t] {
            for (int i = 0; i < 250; ++i)
                log.Add({"GET", "/api/" + std::to_string(t), std::to_string(i), {}, ""});
        });
    for (auto &t : threads)
        t.join();
    // 4 threads times 250 requests.
    EXPECT_EQ(log.Size(), 1000u);
    // Each thread's requests stay in the order it sent them.
    std::vector<int> next(4, 0);
    for (const auto &r : log.Entries()) {
        // The path ends in the thread's number, one digit: "/api/3" gives 3. The query holds that
        // thread's own counter, so next[t] is the value due from it.
        const int t = r.path.back() - '0';
        EXPECT_EQ(r.query, std::to_string(next[t]++));
    }
    log.Clear();
    EXPECT_EQ(log.Size(), 0u);
    EXPECT_EQ(log.Json(), "[]");
}
