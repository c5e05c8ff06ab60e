// The real-time event channel against the simulator's /wsapi WebSocket: opening and binding,
// pushed events in order, status texts, reopening, closing by either side, refusals, wss.
#include "Bs2SimFixture.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using bs2test::ErrorOf;
using testsupport::WaitUntil;

namespace {

// What the callbacks received, from the channel's thread.
class Recorder {
public:
    // Runs on the channel's thread while the test thread reads, so the lock covers both vectors.
    // The text is taken before std::move empties jv. A null document is recorded as "<null>" and
    // goes into events_ alone, so EventCount counts callbacks, not parsed documents.
    TBS2SocketEvent Events() {
        return [this](json::DocumentPtr jv) {
            std::lock_guard<std::mutex> lock(m_);
            events_.push_back(jv ? json::ToText(*jv) : std::string("<null>"));
            if (jv)
                docs_.push_back(std::move(jv));
        };
    }
    // Keeps code and text as one pair in arrival order, which lets tests address a status by
    // index, such as StatusList()[1] for the second report.
    TBS2SocketClientConnectionStatus Statuses() {
        return [this](int code, const std::string &info) {
            std::lock_guard<std::mutex> lock(m_);
            statuses_.emplace_back(code, info);
        };
    }
    size_t EventCount() const {
        std::lock_guard<std::mutex> lock(m_);
        return events_.size();
    }
    // Returns a copy made under the lock, so the caller can go through it while the channel's
    // thread adds more.
    std::vector<std::string> EventTexts() const {
        std::lock_guard<std::mutex> lock(m_);
        return events_;
    }
    // The "Event"."id" of every event received.
    std::vector<std::string> EventIds() const {
        std::lock_guard<std::mutex> lock(m_);
        std::vector<std::string> ids;
        // An event without "Event"."id" is skipped, as are null documents, so this list can be
        // shorter than EventCount.
        for (const auto &d : docs_)
            if (const json::Value *id = json::FindPath(*d, "Event.id"))
                ids.push_back(json::ValueText(*id));
        return ids;
    }
    std::vector<std::pair<int, std::string>> StatusList() const {
        std::lock_guard<std::mutex> lock(m_);
        return statuses_;
    }
    // A prefix match: rfind with position 0 can match at the start of the text and nowhere else.
    // "Callback Error" therefore finds "Callback Error (-1) boom".
    bool HasStatus(const std::string &info) const {
        std::lock_guard<std::mutex> lock(m_);
        for (const auto &s : statuses_)
            if (s.second.rfind(info, 0) == 0)
                return true;
        return false;
    }

private:
    // Mutable because the const readers must lock it too.
    mutable std::mutex m_;
    std::vector<std::string> events_;
    std::vector<json::DocumentPtr> docs_;
    std::vector<std::pair<int, std::string>> statuses_;
};

class RealTimeTest : public bs2test::SimTest {
protected:
    // The login must come before a test opens the channel, since the channel binds and starts with
    // api.bs_session_id. The tests also count on an empty request log afterwards: one expects the
    // upgrade at log[0].
    void SetUp() override {
        SimTest::SetUp();
        api.SetTimeouts(std::chrono::seconds(10), std::chrono::seconds(30));
        LogIn();
    }

    std::string Port() const { return std::to_string(sim.Port()); }
    std::string WsUrl() const { return "ws://127.0.0.1:" + Port() + "/wsapi"; }

    // Plain ws, with both callbacks going to rec. A refusal or a failed connection comes out as an
    // exception, which the tests read through ErrorOf.
    void Activate() { api.EventsActivate(false, "127.0.0.1", Port(), rec.Events(), rec.Statuses()); }

    // Returns the id the simulator gave the event, which is compared with the "Event.id" that
    // arrives over the channel.
    int64_t AddEvent(int type = 4096) {
        bs2sim::SimEvent e;
        e.deviceId = "541531029";
        e.eventTypeCode = type;
        return sim.AddEvent(e);
    }

    // The simulator logs WebSocket texts beside the HTTP requests, with method "WS" and the text
    // as body, so "/wsapi" yields both the upgrade and what was sent over it.
    std::vector<bs2sim::LoggedRequest> RequestsTo(const std::string &path) const {
        std::vector<bs2sim::LoggedRequest> out;
        for (const auto &r : sim.Requests())
            if (r.path == path)
                out.push_back(r);
        return out;
    }

    Recorder rec;
};

TEST_F(RealTimeTest, OpensBindsStartsAndDeliversPushedEventsInOrder) {
    Activate();
    EXPECT_TRUE(api.EventsConnected());

    // The upgrade to /wsapi, the session text over it, then the start with the REST session.
    auto log = sim.Requests();
    // An assertion, not an expectation: log[0] is read next and would be out of range on an empty
    // log.
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].path, "/wsapi");
    EXPECT_EQ(log[0].Header("Host"), "127.0.0.1:" + Port());
    auto texts = RequestsTo("/wsapi");
    // Two entries for one channel: the GET of the upgrade, then the session text as "WS".
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[1].method, "WS");
    EXPECT_EQ(texts[1].body, "bs-session-id=" + api.bs_session_id);
    auto starts = RequestsTo("/api/events/start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].method, "POST");
    EXPECT_EQ(starts[0].body, "{}");
    EXPECT_EQ(starts[0].Header("bs-session-id"), api.bs_session_id);
    EXPECT_EQ(starts[0].Header("Content-Type"), "application/json");
    auto channels = sim.Channels();
    ASSERT_EQ(channels.size(), 1u);
    EXPECT_EQ(channels[0].session, api.bs_session_id);
    EXPECT_TRUE(channels[0].started);

    std::vector<std::string> ids;
    // Codes 4096, 4097 and 4098, so the second text, texts3[1], must hold 4097.
    for (int i = 0; i < 3; ++i)
        ids.push_back(std::to_string(AddEvent(4096 + i)));
    ASSERT_TRUE(WaitUntil([&] { return rec.EventCount() == 3; }));
    EXPECT_EQ(rec.EventIds(), ids);

    // Pushed as {"Event":{...}} with every scalar a string, as a real server does.
    auto texts3 = rec.EventTexts();
    auto doc = json::Parse(texts3[1]);
    ASSERT_TRUE(doc);
    EXPECT_EQ(json::ValueText(*json::FindPath(*doc, "Event.event_type_id.code")), "4097");
    EXPECT_TRUE(json::FindPath(*doc, "Event.event_type_id.code")->IsString());
    EXPECT_EQ(json::ValueText(*json::FindPath(*doc, "Event.device_id.name")), "BioStation 2 541531029");

    // The first status, from the channel's thread, once it is open.
    ASSERT_TRUE(WaitUntil([&] { return !rec.StatusList().empty(); }));
    EXPECT_EQ(rec.StatusList()[0], (std::pair<int, std::string>{0, "Connected (0) " + WsUrl()}));

    // Deactivating sends the stop with the session header. The client reports itself closed at
    // once, while the simulator drops its side a little later, hence the wait on Channels below.
    api.EventsDeactivate();
    EXPECT_FALSE(api.EventsConnected());
    auto stops = RequestsTo("/api/events/stop");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].body, "{}");
    EXPECT_EQ(stops[0].Header("bs-session-id"), api.bs_session_id);
    EXPECT_TRUE(WaitUntil([&] { return sim.Channels().empty(); }));
    // Our own closing is not reported.
    EXPECT_EQ(rec.StatusList().size(), 1u);
}

TEST_F(RealTimeTest, MessagesArriveWholeAndTextThatIsNotJsonArrivesAsNull) {
    Activate();
    // The text is 27 characters, 5000 sevens and 3 more, 5030 in all; in pieces of 100 that makes
    // 50 full frames and one of 30.
    std::string big = R"({"Event":{"id":"1","hint":")" + std::string(5000, '7') + R"("}})";
    sim.PushText(big, 100); // fifty-one frames, one message
    sim.PushText("not json");
    // Twenty characters in pieces of 3 make seven frames, the last with two characters. It must
    // arrive whole and after the null one.
    sim.PushText(R"({"Event":{"id":"2"}})", 3);
    ASSERT_TRUE(WaitUntil([&] { return rec.EventCount() == 3; }));
    auto texts = rec.EventTexts();
    EXPECT_EQ(texts[0], big);
    EXPECT_EQ(texts[1], "<null>");
    EXPECT_EQ(texts[2], R"({"Event":{"id":"2"}})");
}

TEST_F(RealTimeTest, AMessageNestedTooDeepIsRefusedAndTheChannelGoesOn) {
    Activate();
    // The nesting of 100000 is far above the 512 levels named in the expected status.
    sim.PushText(R"({"Event":)" + testsupport::NestedJson(100000) + "}");
    sim.PushText(R"({"Event":{"id":"2"}})");
    // One event, not two: a message nested too deep gives no event callback, whereas text that is
    // not JSON gives one with null.
    ASSERT_TRUE(WaitUntil([&] { return rec.EventCount() == 1; }));
    EXPECT_EQ(rec.EventTexts(), std::vector<std::string>{R"({"Event":{"id":"2"}})"});
    // Checked without a wait: the second message has already arrived, and the refusal of the first
    // is expected to be reported before it.
    EXPECT_TRUE(
        rec.HasStatus("Callback Error (-1) An event message nested deeper than 512 levels was refused"));
    EXPECT_TRUE(api.EventsConnected());
}

TEST_F(RealTimeTest, ReopeningWhileOpenClosesTheFirstChannel) {
    Activate();
    Recorder second;
    // The first form keeps the status callback that is set.
    api.EventsActivate(false, "127.0.0.1", Port(), second.Events());
    // The simulator may still list the first channel for a moment, so the test waits until one is
    // left before looking at it.
    ASSERT_TRUE(WaitUntil([&] { return sim.Channels().size() == 1; }));
    EXPECT_TRUE(sim.Channels()[0].started);
    EXPECT_EQ(RequestsTo("/api/events/start").size(), 2u);
    // Replacing an open channel sends a second start but no stop; the first channel just closes.
    EXPECT_TRUE(RequestsTo("/api/events/stop").empty());

    std::string id = std::to_string(AddEvent());
    ASSERT_TRUE(WaitUntil([&] { return second.EventCount() == 1; }));
    EXPECT_EQ(second.EventIds(), std::vector<std::string>{id});
    // The new event callback takes over completely: the first recorder gets no event, though it
    // still receives the statuses.
    EXPECT_EQ(rec.EventCount(), 0u);
    // Both channels reported their opening to the one status callback.
    ASSERT_TRUE(WaitUntil([&] { return rec.StatusList().size() == 2; }));
    EXPECT_EQ(rec.StatusList()[1].second, "Connected (0) " + WsUrl());
}

TEST_F(RealTimeTest, AServerThatClosesIsReportedAndLeavesNothingToStop) {
    Activate();
    // Waiting for the opening status first fixes the order, so the closing report is known to be
    // at index 1.
    ASSERT_TRUE(WaitUntil([&] { return rec.StatusList().size() == 1; }));
    sim.CloseChannels();
    ASSERT_TRUE(WaitUntil([&] { return !api.EventsConnected(); }));
    ASSERT_TRUE(WaitUntil([&] { return rec.StatusList().size() == 2; }));
    EXPECT_EQ(rec.StatusList()[1],
              (std::pair<int, std::string>{1001, "Connection closed (1001) server closing"}));

    // With the log emptied, any stop request sent by EventsDeactivate would show. The server has
    // already closed the channel, so none may be sent.
    sim.ClearRequests();
    api.EventsDeactivate();
    EXPECT_TRUE(sim.Requests().empty());

    // A connection dropped without a closing handshake is an error of the channel.
    Activate();
    sim.CloseChannels(true);
    ASSERT_TRUE(WaitUntil([&] { return !api.EventsConnected(); }));
    // The list runs: connected, closed with 1001, connected again, error. The dropped connection
    // is thus the fourth entry, index 3.
    ASSERT_TRUE(WaitUntil([&] { return rec.StatusList().size() == 4; }));
    auto [code, info] = rec.StatusList()[3];
    // The code of a dropped connection is left open; it must be non-zero and be the same number
    // that the text carries in brackets.
    EXPECT_NE(code, 0);
    EXPECT_EQ(info.rfind("WebSocketClient Error (" + std::to_string(code) + ") ", 0), 0u) << info;
    sim.ClearRequests();
    api.EventsDeactivate();
    EXPECT_TRUE(sim.Requests().empty());
}

TEST_F(RealTimeTest, DeactivatingAClosedChannelSendsNothing) {
    // Called twice on a channel that was not opened, to show that neither the first call nor a
    // repeated one sends a stop or throws.
    api.EventsDeactivate();
    api.EventsDeactivate();
    EXPECT_TRUE(sim.Requests().empty());
    EXPECT_FALSE(api.EventsConnected());
}

TEST_F(RealTimeTest, ARefusedStartClosesTheChannelAndKeepsTheCallbacks) {
    bool oldCalled = false;
    // Set before the refused start, so that the test can tell whether a failed EventsActivate puts
    // its own callbacks in place.
    api.OnSocketEvent = [&](json::DocumentPtr) { oldCalled = true; };
    // The socket itself still opens; it is the start request that is refused for the ended
    // session, so the client has to close a channel already open.
    sim.ExpireSessions();
    EXPECT_EQ(ErrorOf([&] { Activate(); }), "Events start refused [11] Session is invalid for timeout.");
    EXPECT_FALSE(api.EventsConnected());
    EXPECT_TRUE(api.OnSocketEvent);
    // No status callback was set beforehand, so an empty one here means that the failed call did
    // not leave rec's behind.
    EXPECT_FALSE(api.OnSocketClientConnectionStatus);
    EXPECT_TRUE(WaitUntil([&] { return sim.Channels().empty(); }));

    // A new session is needed, or the start would again be refused for the old one instead of
    // meeting the two faults below.
    LogIn();
    FailOnce("POST", "events/start", 500);
    EXPECT_EQ(ErrorOf([&] { Activate(); }), "HTTPProtocolError:500");
    EXPECT_FALSE(api.EventsConnected());
    ReplyOnce("POST", "events/start", "<html>busy</html>");
    EXPECT_NE(ErrorOf([&] { Activate(); }).find("not a JSON object"), std::string::npos);
    EXPECT_TRUE(WaitUntil([&] { return sim.Channels().empty(); }));

    // The start comes after the binding: a channel that opens is pushed to at once.
    Activate();
    // Pushed straight after EventsActivate returns, with no wait: the channel must already be
    // bound and started by then. rec gets the event, and the earlier callback stays uncalled.
    AddEvent();
    ASSERT_TRUE(WaitUntil([&] { return rec.EventCount() == 1; }));
    EXPECT_FALSE(oldCalled);
}

TEST_F(RealTimeTest, ConnectionFailuresNameTheirStatus) {
    bs2sim::Fault refuse;
    refuse.path = "wsapi";
    // One refusal is enough for one upgrade. The error text takes the status and its reason
    // phrase, "Forbidden", not the message "no" of the fault.
    refuse.count = 1;
    refuse.status = 403;
    refuse.code = "403";
    refuse.message = "no";
    sim.AddFault(refuse);
    EXPECT_EQ(ErrorOf([&] { Activate(); }), "WebSocketClient Connection Error [StatusCode=403] Forbidden");

    // Starting and stopping a second simulator gives a port number on which nothing listens any
    // more.
    bs2sim::Bs2Sim closed;
    closed.Start();
    std::string deadPort = std::to_string(closed.Port());
    closed.Stop();
    std::string message =
        ErrorOf([&] { api.EventsActivate(false, "127.0.0.1", deadPort, rec.Events(), rec.Statuses()); });
    EXPECT_EQ(message.rfind("WebSocketClient Connection Error [StatusCode=", 0), 0u) << message;
    EXPECT_NE(message.find("refused"), std::string::npos) << message;
    // Neither failed attempt may leave its event callback set.
    EXPECT_FALSE(api.OnSocketEvent);
    EXPECT_FALSE(api.EventsConnected());
}

TEST_F(RealTimeTest, ACallbackThatThrowsIsReportedAndTheChannelGoesOn) {
    // Atomic because the channel's thread counts while the test thread polls.
    std::atomic<int> calls{0};
    api.EventsActivate(
        false, "127.0.0.1", Port(),
        [&](json::DocumentPtr) {
            // The post-increment gives 0 for the first event, which throws, and 1 for the second,
            // which returns normally. Reaching 2 proves that delivery went on after the exception.
            if (calls++ == 0)
                throw std::runtime_error("boom");
        },
        rec.Statuses());
    AddEvent();
    AddEvent();
    ASSERT_TRUE(WaitUntil([&] { return calls == 2; }));
    ASSERT_TRUE(WaitUntil([&] { return rec.HasStatus("Callback Error"); }));
    EXPECT_TRUE(rec.HasStatus("Callback Error (-1) boom"));
    EXPECT_TRUE(api.EventsConnected());
}

// Closing while events keep arriving: no callback may run once EventsDeactivate or the
// destructor has returned (the callback would touch freed state otherwise).
TEST_F(RealTimeTest, ClosingWhileEventsArriveEndsEveryCallbackFirst) {
    // Round 0 closes through EventsDeactivate, round 1 through the destructor; both must give the
    // same guarantee.
    for (int round = 0; round < 2; ++round) {
        auto client = std::make_unique<TDM_BS2API>();
        TResponse r;
        client->Login(r, sim.BaseUrl(), "admin", "admin");
        // The counters are shared and captured by value, so a callback that did run late would
        // still have valid memory to count itself in, and the test would fail cleanly instead of
        // crashing.
        auto closed = std::make_shared<std::atomic<bool>>(false);
        auto late = std::make_shared<std::atomic<int>>(0);
        auto seen = std::make_shared<std::atomic<int>>(0);
        client->EventsActivate(false, "127.0.0.1", Port(), [closed, late, seen](json::DocumentPtr) {
            ++*seen;
            if (*closed)
                ++*late;
        });
        std::atomic<bool> stop{false};
        // Keeps pushing across the closing, so that events are under way at that moment; the limit
        // of 20000 ends the loop even if stop is not set.
        std::thread pusher([&] {
            for (int i = 0; i < 20000 && !stop; ++i)
                AddEvent();
        });
        // Twenty events seen show that callbacks are really running before the channel is closed.
        ASSERT_TRUE(WaitUntil([&] { return *seen >= 20; }));
        if (round == 0) {
            client->EventsDeactivate();
            *closed = true;
            EXPECT_FALSE(client->EventsConnected());
        } else {
            client.reset();
            *closed = true;
        }
        // Must precede the join, or the join would wait for the rest of the 20000 events. late is
        // read after it, when no further event can be pushed.
        stop = true;
        pusher.join();
        EXPECT_EQ(*late, 0);
        EXPECT_TRUE(WaitUntil([&] { return sim.Channels().empty(); }));
    }
}

TEST(RealTimeTls, WssVerifiesTheServerAsHttpsDoes) {
    testsupport::TempDir dir;
    std::string cert = (dir.path() / "cert.pem").string();
    std::string key = (dir.path() / "key.pem").string();
    bs2sim::WriteSelfSignedCertificate(cert, key);
    bs2sim::Config config;
    config.tlsCertFile = cert;
    config.tlsKeyFile = key;
    bs2sim::Bs2Sim sim(config);
    sim.Start();
    std::string port = std::to_string(sim.Port());

    TDM_BS2API api;
    TResponse response;
    Recorder rec;
    // The certificate is self-signed, so it serves as its own CA file.
    api.SetCaFile(cert);
    // By the certificate's DNS name: with a CA file, Schannel's libcurl matches DNS names only.
    api.Login(response, true, "localhost", port, "admin", "admin");
    // Both the address and the DNS name must pass verification. The second round replaces the
    // channel of the first, so the event below is expected once, not twice.
    for (const char *host : {"127.0.0.1", "localhost"}) {
        api.EventsActivate(true, host, port, rec.Events(), rec.Statuses());
        EXPECT_TRUE(api.EventsConnected()) << host;
    }
    bs2sim::SimEvent e;
    e.deviceId = "541531029";
    sim.AddEvent(e);
    ASSERT_TRUE(WaitUntil([&] { return rec.EventCount() == 1; }));
    EXPECT_TRUE(rec.HasStatus("Connected (0) wss://localhost:" + port + "/wsapi"));
    api.EventsDeactivate();

    // Without the certificate's CA the server is not trusted.
    TDM_BS2API stranger;
    // No login is needed here: the connection fails while TLS is being set up, before any session
    // text could be sent.
    std::string message = ErrorOf([&] { stranger.EventsActivate(true, "127.0.0.1", port, rec.Events()); });
    EXPECT_NE(message.find("certificate verify failed"), std::string::npos) << message;
}

} // namespace
