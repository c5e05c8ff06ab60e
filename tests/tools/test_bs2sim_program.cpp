// The bs2-sim program: its first line, serving until SIGTERM, seeding and dumping, HTTPS with a
// certificate of its own making, and --help.
#include "Generics/HttpClient.h"
#include "Generics/Json.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"
#include "tools/bs2-sim/Bs2Sim.h"

#include <gtest/gtest.h>

#include <csignal>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using Child = testsupport::ChildProcess;

// The path of the built program, which these tests run as a separate process.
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

// Sends one JSON request and remembers nothing between calls, so a caller that has logged in must
// pass the session header itself.
http::Response Post(http::Client &c, const std::string &url, const std::string &body,
                    const std::vector<http::Header> &headers = {}) {
    return c.Execute({"POST", url, headers, true, body, "application/json"});
}

// Follows one run from start to end: options and seed go in, a user is made over HTTP, and the
// file written at the end must show all of it.
TEST(Bs2SimProgram, ServesUntilSigtermThenDumpsItsState) {
    // Declared before the child process, so the folder with the seed and dump files outlives it.
    testsupport::TempDir dir;
    fs::path seed = dir.path() / "seed.json";
    fs::path dump = dir.path() / "dump.json";
    testsupport::WriteFileText(seed, R"({"user_groups":[{"id":2000,"name":"Seeded group","parent_id":1}]})");

    // Port 0 lets the system pick a free one, which is why the port has to be read from the
    // output. The switch option may be repeated, and each use adds to the ones before.
    Child sim({Program(), "--port", "0", "--login-id", "op", "--password", "pw", "--seed", seed.string(),
               "--dump", dump.string(), "--switch", "group-create-reply=none", "--switch",
               "empty-rows=null"});
    // Waiting for this line also makes sure the server is listening before the first request goes
    // out.
    auto line = sim.ReadLine(20s);
    ASSERT_TRUE(line);
    int port = PortOf(*line, "http");
    ASSERT_GT(port, 0) << *line;

    http::Client c;
    std::string api = "http://127.0.0.1:" + std::to_string(port) + "/api/";
    auto login = Post(c, api + "login", R"({"User":{"login_id":"op","password":"pw"}})");
    ASSERT_EQ(login.status, 200);
    std::vector<http::Header> session{{"bs-session-id", login.GetHeader("bs-session-id")}};
    // The user is put into group 2000, which comes from the seed file.
    auto created =
        Post(c, api + "users",
             R"({"User":{"user_id":"5","name":"Made","user_group_id":{"id":2000},)"
             R"("start_datetime":"2001-01-01T00:00:00Z","expiry_datetime":"2030-01-01T00:00:00Z"}})",
             session);
    EXPECT_EQ(created.status, 200) << created.body;
    // The control interface is asked without a session. Its list also holds switches that weren't
    // given, so bulk-route appears with its default.
    auto switches =
        c.Execute({"GET", "http://127.0.0.1:" + std::to_string(port) + "/_sim/switches", {}, false, "", ""});
    auto listed = json::Parse(switches.body);
    ASSERT_TRUE(listed) << switches.body;
    EXPECT_EQ(json::ValueText((*listed)["group-create-reply"]), "none");
    EXPECT_EQ(json::ValueText((*listed)["empty-rows"]), "null");
    EXPECT_EQ(json::ValueText((*listed)["bulk-route"]), "on");

    // The dump is written as the program ends, so the file may only be read after the wait has
    // returned.
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(20s), 0);
    auto doc = json::Parse(testsupport::ReadFileText(dump));
    ASSERT_TRUE(doc);
    ASSERT_EQ((*doc)["users"].Size(), 1u);
    EXPECT_EQ(std::string((*doc)["users"][0]["name"].GetString()), "Made");
    EXPECT_EQ((*doc)["users"][0]["user_group_id"].GetInt(), 2000);
    // Unlike the list from the control interface, the dump holds only switches that differ from
    // their default.
    EXPECT_EQ(json::ToText((*doc)["switches"]), R"({"empty-rows":"null","group-create-reply":"none"})");
}

TEST(Bs2SimProgram, AnUnknownSwitchOrValueEndsItNamingTheProblem) {
    // Covers an unknown name, a value the switch doesn't take, a negative number and an argument
    // without an equals sign.
    for (const auto &[arg, says] : std::vector<std::pair<std::string, std::string>>{
             {"no-such=on", "unknown switch 'no-such'"},
             {"bulk-route=maybe", "switch bulk-route takes on or off, not 'maybe'"},
             {"session-requests=-1", "switch session-requests takes a whole number"},
             {"bulk-route", "NAME=VALUE"}}) {
        Child sim({Program(), "--switch", arg});
        EXPECT_EQ(sim.Wait(20s), 1) << arg;
        // Both output streams are searched, so the test doesn't settle on which of them the
        // message appears.
        EXPECT_NE((sim.Output() + sim.Errors()).find(says), std::string::npos) << arg << ": " << sim.Errors();
    }
}

TEST(Bs2SimProgram, SigintStopsItToo) {
    Child sim({Program()});
    // The signal is sent only after the first line has arrived. Sent earlier, it could reach the
    // process before it handles signals and kill it, instead of ending it with code 0.
    auto line = sim.ReadLine(20s);
    ASSERT_TRUE(line);
    ASSERT_GT(PortOf(*line, "http"), 0) << *line;
    sim.Signal(SIGINT);
    EXPECT_EQ(sim.Wait(20s), 0);
}

// Starts the program with paths where no files exist yet, so the certificate and key must come
// from the program itself.
TEST(Bs2SimProgram, HttpsWithACertificateOfItsOwnMaking) {
    testsupport::TempDir dir;
    std::string cert = (dir.path() / "bs2.pem").string();
    std::string key = (dir.path() / "bs2.key").string();
    Child sim({Program(), "--tls-cert", cert, "--tls-key", key, "--make-cert"});
    auto line = sim.ReadLine(20s);
    ASSERT_TRUE(line);
    int port = PortOf(*line, "https");
    ASSERT_GT(port, 0) << *line;
    // Only the owner may read and write the private key. The mask drops bits beyond the ordinary
    // permissions before comparing.
    EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    std::string login = "https://127.0.0.1:" + std::to_string(port) + "/api/login";
    // This client isn't told about the certificate, so the request must fail with an exception and
    // not come back as a reply.
    http::Client untrusting;
    EXPECT_THROW(Post(untrusting, login, R"({"User":{"login_id":"admin","password":"admin"}})"),
                 std::exception);
    http::Client trusting;
    // The generated certificate is given as an extra authority, and that alone makes the same
    // login succeed.
    trusting.SetExtraCaFile(cert);
    EXPECT_EQ(Post(trusting, login, R"({"User":{"login_id":"admin","password":"admin"}})").status, 200);
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(20s), 0);
}

TEST(Bs2SimProgram, HelpDescribesTheOptions) {
    Child sim({Program(), "--help"});
    EXPECT_EQ(sim.Wait(20s), 0);
    const std::string text = sim.Output();
    // Besides the options, the help has to name the control paths and give a switch with its
    // values and default.
    for (const char *opt :
         {"--port", "--login-id", "--password", "--seed", "--dump", "--tls-cert", "--tls-key", "--make-cert",
          "--switch", "/_sim/state", "/_sim/switches", "bulk-route=on or off (default on)"})
        EXPECT_NE(text.find(opt), std::string::npos) << opt;
}

TEST(Bs2SimProgram, ABadSeedFileEndsItWithAnError) {
    testsupport::TempDir dir;
    fs::path seed = dir.path() / "seed.json";
    testsupport::WriteFileText(seed, "{broken");
    // No signal is sent, so an exit code of 1 means the program gave up by itself over the
    // unreadable seed.
    Child sim({Program(), "--seed", seed.string()});
    EXPECT_EQ(sim.Wait(20s), 1);
}

} // namespace
