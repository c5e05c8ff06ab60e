// The simulator's /wsapi WebSocket driven by a bare WebSocket client and plain HTTP: which
// channels are pushed to, and when pushing starts and ends.
#include "ReplyShapes.h"
#include "tools/bs2-sim/Bs2Sim.h"

#include "Generics/DateTime.h"
#include "Generics/HttpClient.h"
#include "Generics/Json.h"
#include "bs2_api/BS2_WebSocketClient.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <map>

#include <mutex>

namespace {

using namespace std::chrono_literals;
using testsupport::WaitUntil;

// A WebSocket channel that records the "Event"."id" of every message.
class Channel {
public:
    // Only opens the socket. The caller then sends "bs-session-id=" plus a session id to bind the
    // channel, and calls Read() to start recording.
    explicit Channel(int port) {
        TBS2WebSocketClient::Options o;
        o.connectTimeout = 10s;
        ws_.Connect("ws://127.0.0.1:" + std::to_string(port) + "/wsapi", o);
    }
    void Send(const std::string &text) { ws_.SendText(text); }
    // The callback captures this, so the object must stay where it is while the reader runs.
    void Read() {
        ws_.StartReading(
            [this](const std::string &text) {
                // A text that is not JSON, or has no "Event.id", is recorded whole in ids_, so a
                // plain "marker" shows up in Ids() as "marker".
                auto doc = json::Parse(text);
                const json::Value *id = doc ? json::FindPath(*doc, "Event.id") : nullptr;
                // One lock covers both appends, so ids_[i] and texts_[i] belong to the same
                // message.
                std::lock_guard<std::mutex> lock(m_);
                ids_.push_back(id ? json::ValueText(*id) : text);
                texts_.push_back(text);
            },
            nullptr);
    }
    std::vector<std::string> Ids() const {
        // Returns a copy made under the lock, because the reader may append while a test is still
        // comparing.
        std::lock_guard<std::mutex> lock(m_);
        return ids_;
    }
    std::vector<std::string> Texts() const {
        std::lock_guard<std::mutex> lock(m_);
        return texts_;
    }
    bool Connected() const { return ws_.Connected(); }

private:
    mutable std::mutex m_;
    std::vector<std::string> ids_;
    std::vector<std::string> texts_;
    TBS2WebSocketClient ws_; // last: destroyed first, so its reader ends before what it fills
};

// gtest builds a new fixture for each test, so every test has its own simulator whose request log
// and channel list hold only what that test caused.
class SimWsTest : public ::testing::Test {
protected:
    bs2sim::Bs2Sim sim;
    http::Client client;

    void SetUp() override {
        sim.Start();
        client.SetStallTimeout(10s);
    }

    // The session id comes back in a reply header, not in the body. Two calls give two sessions,
    // which the test with s1 and s2 relies on.
    std::string Login() {
        return Post("login", R"({"User":{"login_id":"admin","password":"admin"}})", "")
            .GetHeader("bs-session-id");
    }

    // An empty session leaves the header out, as Login() needs before it has an id.
    http::Response Post(const std::string &path, const std::string &body, const std::string &session) {
        http::Request req;
        req.method = "POST";
        req.url = sim.BaseUrl() + path;
        if (!session.empty())
            req.headers.push_back({"bs-session-id", session});
        req.hasBody = true;
        req.body = body;
        req.contentType = "application/json";
        return client.Execute(req);
    }

    std::string Code(const http::Response &r) {
        auto doc = json::Parse(r.body);
        const json::Value *c = doc ? json::FindPath(*doc, "Response.code") : nullptr;
        return c ? json::ValueText(*c) : "<none>";
    }

    // Adds an event with default members and returns its id as text, ready to compare with Ids().
    std::string Event() { return std::to_string(sim.AddEvent(bs2sim::SimEvent{})); }

    // Counts the WebSocket texts the simulator has logged, under the method "WS". Sending returns
    // before the simulator has handled the text, so tests wait on this count to know that the
    // binding messages have arrived.
    size_t WsTexts() const {
        size_t n = 0;
        for (const auto &r : sim.Requests())
            n += r.method == "WS";
        return n;
    }
};

TEST_F(SimWsTest, APushedEventHasTheShapeOfTheExample) {
    std::string s = Login();
    Channel ch(sim.Port());
    ch.Send("bs-session-id=" + s);
    ch.Read();
    // The start request travels on another connection and could overtake the binding text, so it
    // waits for that text to be logged.
    ASSERT_TRUE(WaitUntil([&] { return WsTexts() == 1; }));
    ASSERT_EQ(Code(Post("events/start", "{}", s)), "0");
    // The event added below refers to this user by the id 1207.
    bs2sim::SimUser u;
    u.userId = "1207";
    u.name = "Dana Kowalski";
    sim.PutUser(u);
    bs2sim::SimEvent e;
    e.datetime = dt::Make(2024, 5, 2, 6, 47, 31);
    e.deviceId = "541531029";
    e.eventTypeCode = 4096;
    e.userId = "1207";
    sim.AddEvent(e);
    ASSERT_TRUE(WaitUntil([&] { return ch.Texts().size() == 1; }));
    auto pushed = json::Parse(ch.Texts()[0]);
    auto example = shapes::Fixture("ws_event.json");
    ASSERT_TRUE(pushed && example) << ch.Texts()[0];
    // An empty list of problems means the shapes agree. The values themselves may differ from the
    // fixture's.
    EXPECT_EQ(shapes::ShapeProblems(*example, *pushed), std::vector<std::string>{}) << ch.Texts()[0];
}

TEST_F(SimWsTest, OnlyChannelsBoundToAStartedSessionArePushedTo) {
    std::string s1 = Login();
    std::string s2 = Login();
    Channel a(sim.Port()), b(sim.Port()), c(sim.Port()), stray(sim.Port());
    a.Send("bs-session-id=" + s1);
    b.Send("bs-session-id=" + s1);
    c.Send("bs-session-id=" + s2);
    stray.Send("bs-session-id=0123456789abcdef0123456789abcdef"); // no such session
    for (auto *ch : {&a, &b, &c, &stray})
        ch->Read();
    // Four channels sent one text each. The stray one counts too, since its text is logged
    // although its session does not exist.
    ASSERT_TRUE(WaitUntil([&] { return WsTexts() == 4; }));
    ASSERT_EQ(Code(Post("events/start", "{}", s1)), "0");

    std::string first = Event();
    ASSERT_TRUE(WaitUntil([&] { return a.Ids().size() == 1 && b.Ids().size() == 1; }));
    EXPECT_EQ(a.Ids()[0], first);
    EXPECT_EQ(b.Ids()[0], first);

    // The second session starts later: its channel gets only what follows. The stray channel,
    // bound to nothing, never gets anything: its first message would be that event.
    ASSERT_EQ(Code(Post("events/start", "{}", s2)), "0");
    std::string second = Event();
    // Having c at one message and a at two shows that starting s2 left s1's push running. That c's
    // first id is the second event shows it missed the earlier one.
    ASSERT_TRUE(WaitUntil([&] { return c.Ids().size() == 1 && a.Ids().size() == 2; }));
    EXPECT_EQ(c.Ids()[0], second);
    // Serves as a fence: once c has recorded the marker, the events sent before it have gone out,
    // and the stray channel can be checked for having received nothing.
    sim.PushText("marker");
    ASSERT_TRUE(WaitUntil([&] { return c.Ids().size() == 2; }));
    EXPECT_TRUE(stray.Ids().empty());

    // The channels in whatever order their handshakes ended: two bound to s1, one to s2, all
    // three started, and the stray one bound to nothing.
    std::map<std::string, std::vector<bool>> bySession;
    for (const auto &ch : sim.Channels())
        bySession[ch.session].push_back(ch.started);
    EXPECT_EQ(bySession,
              (std::map<std::string, std::vector<bool>>{{s1, {true, true}}, {s2, {true}}, {"", {false}}}));
}

TEST_F(SimWsTest, StopAndLogoutEndThePush) {
    std::string s = Login();
    Channel ch(sim.Port());
    ch.Send("bs-session-id=" + s);
    ch.Read();
    ASSERT_EQ(Code(Post("events/start", "{}", s)), "0");
    std::string e1 = Event();
    ASSERT_EQ(Code(Post("events/stop", "{}", s)), "0");
    EXPECT_FALSE(sim.Channels()[0].started);
    Event(); // not pushed
    // A new channel of the session and a new start: every channel of the session is pushed to.
    Channel again(sim.Port());
    again.Send("bs-session-id=" + s);
    again.Read();
    ASSERT_EQ(Code(Post("events/start", "{}", s)), "0");
    std::string e3 = Event();
    // Messages arrive in order on a socket, so e3 directly after e1 proves that the event added
    // between stop and start was skipped and is not merely late.
    ASSERT_TRUE(WaitUntil([&] { return ch.Ids().size() == 2 && again.Ids().size() == 1; }));
    EXPECT_EQ(ch.Ids(), (std::vector<std::string>{e1, e3}));
    EXPECT_EQ(again.Ids(), std::vector<std::string>{e3});

    ASSERT_EQ(Code(Post("logout", "{}", s)), "0");
    auto channels = sim.Channels();
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_FALSE(channels[0].started);
    EXPECT_FALSE(channels[1].started);
    // The session is gone after logout, so a new start is refused with code 10 instead of 0.
    EXPECT_EQ(Code(Post("events/start", "{}", s)), "10");
    // Logout ends the push but leaves the socket open.
    EXPECT_TRUE(ch.Connected());
}

TEST_F(SimWsTest, UpgradesAreServedOnlyAtWsapiAndFaultsApplyToThem) {
    TBS2WebSocketClient ws;
    TBS2WebSocketClient::Options o;
    o.connectTimeout = 10s;
    std::string root = "ws://127.0.0.1:" + std::to_string(sim.Port());
    EXPECT_THROW(ws.Connect(root + "/api/wsapi", o), std::exception);
    EXPECT_THROW(ws.Connect(root + "/ws", o), std::exception);

    bs2sim::Fault drop;
    drop.path = "wsapi";
    // With a count of 1 the fault uses itself up: the first upgrade at wsapi is dropped and the
    // second one succeeds on the same client object.
    drop.count = 1;
    drop.drop = true;
    sim.AddFault(drop);
    EXPECT_THROW(ws.Connect(root + "/wsapi", o), std::exception);
    ws.Connect(root + "/wsapi", o);
    EXPECT_TRUE(ws.Connected());
    // Connect() may return before the simulator lists the channel, hence the wait.
    ASSERT_TRUE(WaitUntil([&] { return sim.Channels().size() == 1; }));

    // Stopping the simulator ends its channels.
    ws.StartReading(nullptr, nullptr);
    // The client may notice the close only after Stop() has returned, so Connected() is polled
    // below.
    sim.Stop();
    EXPECT_TRUE(WaitUntil([&] { return !ws.Connected(); }));
    EXPECT_TRUE(sim.Channels().empty());
}

} // namespace
