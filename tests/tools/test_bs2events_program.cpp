// The bs2-events program against an in-process simulator: live events arriving through the
// event channel, one JSON line each, its ending on --count, on the server closing the channel and
// on SIGTERM, and a refused login.
#include "Generics/Json.h"
#include "support/TestSupport.h"
#include "tools/bs2-sim/Bs2Sim.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

extern char **environ;

namespace {

using namespace std::chrono_literals;
using testsupport::WaitUntil;

// The program with its standard output on a pipe and its standard error in a file; killed and
// reaped at destruction.
class Program {
public:
    Program(std::vector<std::string> args, const std::string &errFile) {
        args.insert(args.begin(), (testsupport::BinaryDir() / "tools" / "bs2-events").string());
        int fds[2];
        if (pipe(fds) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        out_ = fds[0];
        if (rc != 0)
            throw std::runtime_error("cannot start " + args[0]);
    }
    ~Program() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            int st = 0;
            waitpid(pid_, &st, 0);
        }
        close(out_);
    }

    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char buf[4096];
            ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0)
                return std::nullopt;
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }

    void Signal(int sig) { kill(pid_, sig); }

    std::optional<int> Wait(std::chrono::milliseconds timeout) {
        int status = 0;
        if (!WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout))
            return std::nullopt;
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool exited_ = false;
    std::string buffer_;
};

class Bs2EventsProgram : public ::testing::Test {
protected:
    void SetUp() override { sim.Start(); }

    std::vector<std::string> Args(std::vector<std::string> more) const {
        std::vector<std::string> a = {"--port", std::to_string(sim.Port()), "--password", "admin"};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
    std::string ErrFile() const { return (dir.path() / "stderr.txt").string(); }
    bool Listening() const {
        auto c = sim.Channels();
        return c.size() == 1 && c[0].started;
    }

    testsupport::TempDir dir;
    bs2sim::Bs2Sim sim;
};

TEST_F(Bs2EventsProgram, PrintsLiveEventsUntilTheCount) {
    Program p(Args({"--count", "3"}), ErrFile());
    ASSERT_TRUE(WaitUntil([&] { return Listening(); }));
    std::vector<int64_t> ids;
    for (int type : {4096, 4352, 20480}) {
        bs2sim::SimEvent e;
        e.deviceId = "541531029";
        e.eventTypeCode = type;
        ids.push_back(sim.AddEvent(e));
    }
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
    for (const auto &r : sim.Requests())
        stopped = stopped || r.path == "/api/events/stop";
    EXPECT_TRUE(stopped);
    EXPECT_EQ(sim.SessionCount(), 0u);
    std::string err = testsupport::ReadFileText(ErrFile());
    EXPECT_NE(err.find("bs2-events: Connected (0) ws://127.0.0.1:"), std::string::npos) << err;
    EXPECT_EQ(err.find("admin"), std::string::npos) << "the password is never shown";
}

TEST_F(Bs2EventsProgram, EndsWhenTheServerClosesOrOnSigterm) {
    {
        Program p(Args({}), ErrFile());
        ASSERT_TRUE(WaitUntil([&] { return Listening(); }));
        sim.CloseChannels();
        EXPECT_EQ(p.Wait(10s), 3);
        EXPECT_NE(testsupport::ReadFileText(ErrFile()).find("Connection closed (1001) server closing"),
                  std::string::npos);
    }
    {
        Program p(Args({}), ErrFile());
        ASSERT_TRUE(WaitUntil([&] { return Listening(); }));
        p.Signal(SIGTERM);
        EXPECT_EQ(p.Wait(10s), 0);
        EXPECT_TRUE(WaitUntil([&] { return sim.Channels().empty(); }));
    }
}

TEST_F(Bs2EventsProgram, ARefusedLoginEndsWithItsMessage) {
    Program p({"--port", std::to_string(sim.Port()), "--password", "wrong"}, ErrFile());
    EXPECT_EQ(p.Wait(10s), 1);
    EXPECT_EQ(testsupport::ReadFileText(ErrFile()), "bs2-events: Invalid Login\n");
    EXPECT_FALSE(p.ReadLine(100ms));
}

} // namespace
