// The bs2-sim program: its first line, serving until SIGTERM, seeding and dumping, HTTPS with a
// certificate of its own making, and --help.
#include "Generics/HttpClient.h"
#include "Generics/Json.h"
#include "support/TestSupport.h"
#include "tools/bs2-sim/Bs2Sim.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>

extern char **environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A child process with its standard output on a pipe; killed and reaped at destruction.
class Child {
public:
    explicit Child(std::vector<std::string> args) {
        int fds[2];
        if (pipe(fds) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        out_ = fds[0];
        if (rc != 0) {
            close(out_);
            throw std::runtime_error("cannot start " + args[0]);
        }
    }
    ~Child() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            int st = 0;
            waitpid(pid_, &st, 0);
        }
        close(out_);
    }

    // The next line of standard output, waiting at most `timeout`.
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
            char buf[512];
            ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0)
                return std::nullopt;
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }

    std::string ReadAll(std::chrono::milliseconds timeout) {
        std::string all;
        while (auto line = ReadLine(timeout))
            all += *line + "\n";
        return all + buffer_;
    }

    void Signal(int sig) { kill(pid_, sig); }

    // Exit status once the process has ended, waiting at most `timeout`.
    std::optional<int> Wait(std::chrono::milliseconds timeout) {
        int status = 0;
        bool done = testsupport::WaitUntil(
            [&] {
                pid_t r = waitpid(pid_, &status, WNOHANG);
                return r == pid_;
            },
            timeout);
        if (!done)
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

std::string Program() {
    return (testsupport::BinaryDir() / "tools" / "bs2-sim").string();
}

int PortOf(const std::string &line, const std::string &scheme) {
    std::smatch m;
    std::regex re("bs2-sim listening on " + scheme + "://127\\.0\\.0\\.1:([0-9]+)");
    if (!std::regex_match(line, m, re))
        return 0;
    return std::stoi(m[1]);
}

http::Response Post(http::Client &c, const std::string &url, const std::string &body,
                    const std::vector<http::Header> &headers = {}) {
    return c.Execute({"POST", url, headers, true, body, "application/json"});
}

TEST(Bs2SimProgram, ServesUntilSigtermThenDumpsItsState) {
    testsupport::TempDir dir;
    fs::path seed = dir.path() / "seed.json";
    fs::path dump = dir.path() / "dump.json";
    testsupport::WriteFileText(seed, R"({"user_groups":[{"id":2000,"name":"Seeded group","parent_id":1}]})");

    Child sim({Program(), "--port", "0", "--login-id", "op", "--password", "pw", "--seed", seed.string(),
               "--dump", dump.string()});
    auto line = sim.ReadLine(20s);
    ASSERT_TRUE(line);
    int port = PortOf(*line, "http");
    ASSERT_GT(port, 0) << *line;

    http::Client c;
    std::string api = "http://127.0.0.1:" + std::to_string(port) + "/api/";
    auto login = Post(c, api + "login", R"({"User":{"login_id":"op","password":"pw"}})");
    ASSERT_EQ(login.status, 200);
    std::vector<http::Header> session{{"bs-session-id", login.GetHeader("bs-session-id")}};
    auto created = Post(c, api + "users",
                        R"({"User":{"user_id":"5","name":"Made","user_group_id":{"id":2000}}})", session);
    EXPECT_EQ(created.status, 200) << created.body;

    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(20s), 0);
    auto doc = json::Parse(testsupport::ReadFileText(dump));
    ASSERT_TRUE(doc);
    ASSERT_EQ((*doc)["users"].Size(), 1u);
    EXPECT_EQ(std::string((*doc)["users"][0]["name"].GetString()), "Made");
    EXPECT_EQ((*doc)["users"][0]["user_group_id"].GetInt(), 2000);
}

TEST(Bs2SimProgram, SigintStopsItToo) {
    Child sim({Program()});
    auto line = sim.ReadLine(20s);
    ASSERT_TRUE(line);
    ASSERT_GT(PortOf(*line, "http"), 0) << *line;
    sim.Signal(SIGINT);
    EXPECT_EQ(sim.Wait(20s), 0);
}

TEST(Bs2SimProgram, HttpsWithACertificateOfItsOwnMaking) {
    testsupport::TempDir dir;
    std::string cert = (dir.path() / "bs2.pem").string();
    std::string key = (dir.path() / "bs2.key").string();
    Child sim({Program(), "--tls-cert", cert, "--tls-key", key, "--make-cert"});
    auto line = sim.ReadLine(20s);
    ASSERT_TRUE(line);
    int port = PortOf(*line, "https");
    ASSERT_GT(port, 0) << *line;
    EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    std::string login = "https://127.0.0.1:" + std::to_string(port) + "/api/login";
    http::Client untrusting;
    EXPECT_THROW(Post(untrusting, login, R"({"User":{"login_id":"admin","password":"admin"}})"),
                 std::exception);
    http::Client trusting;
    trusting.SetExtraCaFile(cert);
    EXPECT_EQ(Post(trusting, login, R"({"User":{"login_id":"admin","password":"admin"}})").status, 200);
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(20s), 0);
}

TEST(Bs2SimProgram, HelpDescribesTheOptions) {
    Child sim({Program(), "--help"});
    std::string text = sim.ReadAll(20s);
    EXPECT_EQ(sim.Wait(20s), 0);
    for (const char *opt : {"--port", "--login-id", "--password", "--seed", "--dump", "--tls-cert",
                            "--tls-key", "--make-cert", "--empty-rows", "/_sim/state"})
        EXPECT_NE(text.find(opt), std::string::npos) << opt;
}

TEST(Bs2SimProgram, ABadSeedFileEndsItWithAnError) {
    testsupport::TempDir dir;
    fs::path seed = dir.path() / "seed.json";
    testsupport::WriteFileText(seed, "{broken");
    Child sim({Program(), "--seed", seed.string()});
    EXPECT_EQ(sim.Wait(20s), 1);
}

} // namespace
