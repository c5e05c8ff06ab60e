// The bs2-events program against an in-process simulator: live events arriving through the
// event channel, one JSON line each, its ending on --count, on the server closing the channel and
// on SIGTERM, and a refused login.
#include "Generics/Json.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"
#include "tools/bs2-sim/Bs2Sim.h"

#include <gtest/gtest.h>

#include <csignal>
#include <optional>

namespace {

using namespace std::chrono_literals;
using testsupport::WaitUntil;

// The bs2-events program as a child process.
class Program : public testsupport::ChildProcess {
public:
    // The constructor takes only the options; WithPath puts the program's path in front of them,
    // as the first element of the command line.
    explicit Program(std::vector<std::string> args) : ChildProcess(WithPath(std::move(args))) {}

private:
    static std::vector<std::string> WithPath(std::vector<std::string> args) {
        args.insert(args.begin(), (testsupport::BinaryDir() / "tools" / "bs2-events").string());
        return args;
    }
};

class Bs2EventsProgram : public ::testing::Test {
protected:
    void SetUp() override { sim.Start(); }

    // The port is read from the running simulator, so SetUp must have started it first. Extra
    // options follow the common ones.
    std::vector<std::string> Args(std::vector<std::string> more) const {
        std::vector<std::string> a = {"--port", std::to_string(sim.Port()), "--password", "admin"};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
    // True once exactly one channel is open and started. Tests wait for this before adding events
    // or closing channels, because until then the program is not yet receiving.
    bool Listening() const {
        auto c = sim.Channels();
        return c.size() == 1 && c[0].started;
    }

    bs2sim::Bs2Sim sim;
};

TEST_F(Bs2EventsProgram, PrintsLiveEventsUntilTheCount) {
    Program p(Args({"--count", "3"}));
    ASSERT_TRUE(WaitUntil([&] { return Listening(); }));
    std::vector<int64_t> ids;
    // Three events match --count 3, so the program should end by itself after printing the last
    // one.
    for (int type : {4096, 4352, 20480}) {
        bs2sim::SimEvent e;
        e.deviceId = "541531029";
        e.eventTypeCode = type;
        ids.push_back(sim.AddEvent(e));
    }
    // The lines must come in the order the events were added, each carrying the id the simulator
    // gave it.
    for (int64_t id : ids) {
        auto line = p.ReadLine(10s);
        ASSERT_TRUE(line);
        auto doc = json::Parse(*line);
        ASSERT_TRUE(doc) << *line;
        EXPECT_EQ(json::ValueText(*json::FindPath(*doc, "Event.id")), std::to_string(id));
    }
    EXPECT_EQ(p.Wait(10s), 0);
    // It closed the channel properly and logged out.
    bool stopped = false;
    // The requests are read after the program has exited, so its stop request and its logout must
    // already be in the log.
    for (const auto &r : sim.Requests())
        stopped = stopped || r.path == "/api/events/stop";
    EXPECT_TRUE(stopped);
    EXPECT_EQ(sim.SessionCount(), 0u);
    std::string err = p.Errors();
    EXPECT_NE(err.find("bs2-events: Connected (0) ws://127.0.0.1:"), std::string::npos) << err;
    EXPECT_EQ(err.find("admin"), std::string::npos) << "the password is never shown";
}

TEST_F(Bs2EventsProgram, EndsWhenTheServerClosesOrOnSigterm) {
    {
        Program p(Args({}));
        ASSERT_TRUE(WaitUntil([&] { return Listening(); }));
        sim.CloseChannels();
        // Exit code 3 stands for a channel closed by the server. The count and SIGTERM both end
        // with 0, and a refused login with 1.
        EXPECT_EQ(p.Wait(10s), 3);
        EXPECT_NE(p.Errors().find("Connection closed (1001) server closing"), std::string::npos);
    }
    {
        Program p(Args({}));
        ASSERT_TRUE(WaitUntil([&] { return Listening(); }));
        p.Signal(SIGTERM);
        EXPECT_EQ(p.Wait(10s), 0);
        // The process is gone by now, but the simulator may notice the closed connection a little
        // later, so this is polled.
        EXPECT_TRUE(WaitUntil([&] { return sim.Channels().empty(); }));
    }
}

TEST_F(Bs2EventsProgram, ARefusedLoginEndsWithItsMessage) {
    // Args would add the right password, so the command line is written out in full here.
    Program p({"--port", std::to_string(sim.Port()), "--password", "wrong"});
    EXPECT_EQ(p.Wait(10s), 1);
    // The whole error output is compared, so any additional line would fail the test.
    EXPECT_EQ(p.Errors(), "bs2-events: Invalid Login\n");
    EXPECT_FALSE(p.ReadLine(100ms));
}

} // namespace
