/*
 * Runs the VORLAN client against a simulator on a loopback port and checks both sides of every
 * exchange: what went over the wire and what the caller got back. Settings travel through the
 * registry: a test writes them, the client reads them again at its next call, and the simulator's
 * request log shows the result. The two calls differ on refusals: the employee list returns a JSON
 * refusal as an ordinary reply, while the state call throws it as an AppError. Replies come back
 * as pointers, where null means that there was no usable JSON value. Misbehaviour of the server is
 * set per endpoint with a Fault before the call.
 */
#include "vorlan_api/GetVorlanRequest.h"

#include "Generics/APIRegistry.h"
#include "Generics/AppError.h"
#include "Generics/Crypt.h"
#include "Generics/Parameters.h"
#include "support/LoopbackServer.h"
#include "support/TestSupport.h"
#include "tools/vorlan-sim/VorlanSim.h"
#include "vorlan_api/RawHttpServer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

using namespace std::chrono_literals;

// One hour in milliseconds (3600000), far longer than a test runs. It takes the client's own limit
// out of play, so a time-out seen afterwards must come from the settings value.
constexpr auto kVeryLong = std::chrono::milliseconds(std::chrono::hours(1));
using testing::HasSubstr;
using vorlansim::Endpoint;
using vorlansim::Fault;

namespace {

void Set(const std::string &name, const std::string &value) {
    TAPIRegistry::SetString(AppConfFolder, name, value);
}
// Stores the value encoded with PwdSecurityString(), the form in which the client expects its two
// secrets. A secret written with plain Set() would not be in that form.
void SetScrambled(const std::string &name, const std::string &value) {
    Set(name, TCrypt::EncodePWDEx(value, PwdSecurityString(), 0, 5));
}

// The second employee has three states, so a test can tell the first from the others; the rest
// have one each. The accented names also show that non-ASCII text survives the trip.
std::vector<vorlansim::Employee> ThreeEmployees() {
    return {
        {"11111111H", "Íñigo", "Núñez", "Peña", "Montajes Ebro S.L.", {{"01/02/2026", "Fin de obra"}}, ""},
        {"22222222J",
         "María",
         "Gómez",
         "Ibáñez",
         "Limpiezas Cantábrico S.A.",
         {{"01/03/2026", "Fin de contrato"},
          {"15/04/2026", "Caducidad de documentación"},
          {"30/06/2026", "Fin de obra"}},
         ""},
        {"33333333P",
         "José",
         "Ruiz",
         "Díaz",
         "Montajes Ebro S.L.",
         {{"10/01/2026", "Trabajador inactivo"}},
         ""},
    };
}

// Lines of a raw request head after the request line, up to the blank line.
std::vector<std::string> HeaderLines(const std::string &raw) {
    // Each pass takes the text between two line ends. For "GET / HTTP/1.1\r\nA: 1\r\n\r\n", pos is
    // 14 and next is 20, which gives "A: 1"; then next is 22, equal to pos + 2, so the blank line
    // ends the loop. Text without a line end gives an empty list.
    std::vector<std::string> lines;
    size_t pos = raw.find("\r\n");
    while (pos != std::string::npos) {
        size_t next = raw.find("\r\n", pos + 2);
        if (next == std::string::npos || next == pos + 2)
            break;
        lines.push_back(raw.substr(pos + 2, next - pos - 2));
        pos = next;
    }
    return lines;
}

// Index of the line that starts with `prefix`; -1 when none.
int LineIndex(const std::vector<std::string> &lines, const std::string &prefix) {
    // rfind with position 0 can match only at the start of a line. The comparison is
    // case-sensitive, so the header's exact spelling is tested too.
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].rfind(prefix, 0) == 0)
            return static_cast<int>(i);
    return -1;
}

class VorlanClient : public ::testing::Test {
protected:
    // Members are destroyed in reverse order: the client goes first, then the simulator, and the
    // registry root last. Keep this order, so that the client's connections are gone before the
    // server it talks to.
    testsupport::ScopedRegistryRoot root;
    vorlansim::VorlanSim sim;
    TdmGetVorlanRequest client;

    void SetUp() override {
        InitAppIdentity("VORLAN", "VORLAN Access To Biostar 2", "V.1.0.0", "", TProgramKind::Service);
        sim.Start();
        sim.SetEmployees(ThreeEmployees());
        Configure(sim.apiUrl(), sim.config().credentials);
    }

    // Writes all nine settings, the key and the password in scrambled form. The client appends a
    // sub-path to the address: with an address ending in /api/vorlancae, the list goes to
    // /api/vorlancae/access-control/employees. Tests that change the simulator's credentials call
    // this again with the same set, since a mismatch is answered with 401.
    static void Configure(const std::string &apiUrl, const vorlansim::Credentials &c) {
        Set("E_api_url", apiUrl);
        Set("E_api_suburl_employees", "/access-control/employees");
        Set("E_api_suburl_recalculate_dni", "/access-control/employees-accomplishment-states");
        Set("E_api_version", c.apiVersion);
        SetScrambled("E_Ocp_Apim_Subscription_Key", c.subscriptionKey);
        Set("E_TenantId", c.tenantId);
        Set("E_userId", c.userId);
        SetScrambled("E_userPassword", c.userPassword);
        Set("E_uniqueID", c.uniqueID);
    }

    // The address of a loopback port where nothing listens any more.
    static std::string DeadUrl() {
        // The port is taken from a simulator that really ran, and is read before Stop(), so the
        // address is well formed and a connection to it is refused.
        vorlansim::VorlanSim gone;
        gone.Start();
        std::string url = "http://127.0.0.1:" + std::to_string(gone.port());
        gone.Stop();
        return url;
    }

    // Gives 0 for a null reply, a missing path and a value that is not an array alike. A 401
    // object therefore counts as 0, and a count of 3 proves that the list itself came.
    static size_t EmployeeCount(const json::Value *reply) {
        if (!reply)
            return 0;
        const json::Value *list = json::FindPath(*reply, "EmployeesStatusResponse.Employees");
        return list && list->IsArray() ? list->Size() : 0;
    }

    // The message of the AppError that `f` throws; fails the test when it throws none.
    template <typename F> static std::string ErrorOf(F f) {
        // Catches AppError and the types derived from it, http::TransportError among them. An
        // exception of another type passes through and fails the test by itself.
        try {
            f();
        } catch (const AppError &e) {
            return e.what();
        }
        ADD_FAILURE() << "no AppError";
        return "<none>";
    }
};

TEST_F(VorlanClient, EmployeeListRequestHasTheGivenShapeAndUnscrambledSecrets) {
    // Secrets are stored only in scrambled form; the server must receive the plain text.
    ASSERT_NE(TAPIRegistry::GetString(AppConfFolder, "E_userPassword"), "sim-password");
    ASSERT_NE(TAPIRegistry::GetString(AppConfFolder, "E_Ocp_Apim_Subscription_Key"), "sim-subscription-key");

    const json::Value *reply = client.getEmployees("C-07");
    // ASSERT rather than EXPECT, because the lines below dereference the pointer.
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(EmployeeCount(reply), 3u);
    const json::Value *first = json::FindPath(*reply, "EmployeesStatusResponse.Employees");
    EXPECT_EQ(json::ValueText((*first)[0]["name"]), "Íñigo");

    auto log = sim.Requests();
    ASSERT_EQ(log.size(), 1u);
    const auto &r = log[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api/vorlancae/access-control/employees");
    EXPECT_EQ(r.query, "");
    EXPECT_EQ(r.Header("api-version"), "1.0");
    EXPECT_EQ(r.Header("Ocp-Apim-Subscription-Key"), "sim-subscription-key");
    EXPECT_EQ(r.Header("Accept"), "application/json, text/plain; q=0.9, text/html;q=0.8,");
    EXPECT_EQ(r.Header("Accept-Charset"), "utf-8, *;q=0.8");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    // The tenant goes only with the state request.
    EXPECT_FALSE(r.HasHeader("TenantID"));
    // Members in the given order, every value a JSON string.
    EXPECT_EQ(
        r.body,
        R"({"user":{"userId":"sim-user","userPassword":"sim-password","uniqueID":"sim-unique-id"},"center":"C-07"})");
}

// One client instance makes all three calls, so a value cached at construction or at the first
// call would show up here. The key is put back before the address changes, which leaves the third
// request with a single difference.
TEST_F(VorlanClient, SettingsAreReadAgainAtEveryCall) {
    ASSERT_EQ(EmployeeCount(client.getEmployees("")), 3u);
    // A changed key is refused by the server at the very next call of the same instance...
    SetScrambled("E_Ocp_Apim_Subscription_Key", "another-key");
    const json::Value *refused = client.getEmployees("");
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(json::ValueText(*json::FindFirst(*refused, "statusCode")), "401");
    // ...and a changed address is used at once too.
    SetScrambled("E_Ocp_Apim_Subscription_Key", "sim-subscription-key");
    Set("E_api_suburl_employees", "/access-control/elsewhere");
    client.getEmployees("");
    auto log = sim.Requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1].Header("Ocp-Apim-Subscription-Key"), "another-key");
    EXPECT_EQ(log[2].path, "/api/vorlancae/access-control/elsewhere");
}

// The uniqueID and the centre both end in a backslash: unescaped, it would swallow the closing
// quote of the JSON string. The password adds a quote, a tab and a non-ASCII letter.
TEST_F(VorlanClient, CredentialsWithQuotesAndBackslashesStayValidJson) {
    vorlansim::Credentials c = sim.config().credentials;
    c.userId = R"(dom\ain "user")";
    c.userPassword = "pa\"ss\\wörd\tñ";
    c.uniqueID = R"(\"{}\)";
    // Both sides must get the same set: the simulator to compare with, the settings for the client
    // to send.
    sim.SetCredentials(c);
    Configure(sim.apiUrl(), c);

    // The simulator parses the body and compares each credential: 3 employees means all matched.
    EXPECT_EQ(EmployeeCount(client.getEmployees(R"(cen"tre\)")), 3u);
    auto body = json::Parse(sim.Requests().at(0).body);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(json::ValueText(*json::FindPath(*body, "user.userPassword")), c.userPassword);
    EXPECT_EQ(json::ValueText(*json::FindPath(*body, "center")), R"(cen"tre\)");
}

TEST_F(VorlanClient, RefusalWithJsonBodyIsReturnedNotRaised) {
    SetScrambled("E_userPassword", "wrong");
    const json::Value *reply = nullptr;
    ASSERT_NO_THROW(reply = client.getEmployees(""));
    ASSERT_NE(reply, nullptr);
    ASSERT_TRUE(reply->IsObject());
    EXPECT_EQ(json::ValueText(*json::FindFirst(*reply, "statusCode")), "401");
    // The missing list is what tells a refusal from a real reply, since neither a null pointer nor
    // an exception does.
    EXPECT_EQ(json::FindPath(*reply, "EmployeesStatusResponse.Employees"), nullptr);
}

// One canned reply and whether the client should find a JSON value in it. The name becomes the
// suffix of the test's name, so it may hold only letters and digits.
struct BodyCase {
    const char *name;
    int status;
    std::string body;
    bool hasValue;
};

class VorlanReplyBodies : public VorlanClient, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(VorlanReplyBodies, ParsedWhateverTheStatus) {
    const BodyCase &c = GetParam();
    Fault f;
    f.status = c.status;
    f.body = c.body;
    // The content type follows the expected outcome, so the empty body and the one with trailing
    // garbage are sent as text/html.
    f.contentType = c.hasValue ? "application/json" : "text/html";
    sim.SetFault(Endpoint::Employees, f);
    const json::Value *reply = nullptr;
    ASSERT_NO_THROW(reply = client.getEmployees(""));
    EXPECT_EQ(reply != nullptr, c.hasValue);
    if (reply && c.hasValue) {
        // Both sides go through the same writer, so differences in spacing do not count.
        EXPECT_EQ(json::ToText(*reply), json::ToText(*json::Parse(c.body)));
    }
}

// The body decides, not the status: 503 and 404 with JSON give a value, while 200 with an empty
// body or with text after the JSON gives null.
INSTANTIATE_TEST_SUITE_P(
    Cases, VorlanReplyBodies,
    ::testing::Values(BodyCase{"ServerErrorWithJson", 503, R"({"statusCode":503,"message":"down"})", true},
                      BodyCase{"ServerErrorWithHtml", 500, "<html><body>Internal error</body></html>", false},
                      BodyCase{"OkButEmpty", 200, "", false},
                      BodyCase{"OkWithTrailingGarbage", 200, R"({"EmployeesStatusResponse":{}} x)", false},
                      BodyCase{"NotFoundWithJson", 404, R"({"error":"no such centre"})", true},
                      BodyCase{"OkWithOtherJson", 200, R"([1,2,3])", true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(VorlanClient, StateReplyGivesTheFirstElementOrNoValue) {
    // The simulator answers one state per cut date: three for this employee.
    const json::Value *state = client.refreshEmployeState("C-07", "22222222J");
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(json::ValueText(*json::FindFirst(*state, "cutDate")), "01/03/2026");

    EXPECT_EQ(client.refreshEmployeState("C-07", "99999999R"), nullptr); // empty array

    auto log = sim.Requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].method, "GET");
    // The query names the DNI first, although the call takes the centre first.
    EXPECT_EQ(log[0].query, "DNI=22222222J&centerId=C-07");
    EXPECT_EQ(log[0].Header("TenantID"), "sim-tenant");
    EXPECT_EQ(log[0].Header("Ocp-Apim-Subscription-Key"), "sim-subscription-key");
    EXPECT_TRUE(log[0].body.empty());
}

// Unencoded, the "&" in the centre would start a third parameter and the "#" would cut the query
// short. The blank must become %20, not "+".
TEST_F(VorlanClient, StateQueryValuesArePercentEncoded) {
    client.refreshEmployeState("a&b=c", "12 34?#");
    auto log = sim.Requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].query, "DNI=12%2034%3F%23&centerId=a%26b%3Dc");
    EXPECT_EQ(log[0].params.size(), 2u);
}

TEST_F(VorlanClient, StateFailuresCarryTheIndentedReply) {
    // A refusal: the message is the reply object, indented by four blanks.
    Set("E_TenantId", "other-tenant");
    // The same kind of refusal that getEmployees returns as a value is thrown here, because a
    // state reply is good only when it is an array.
    std::string msg = ErrorOf([&] { client.refreshEmployeState("C", "22222222J"); });
    auto expected = json::Parse(R"({"statusCode":401,"message":"Unknown TenantID"})");
    EXPECT_EQ(msg, json::ToPrettyText(*expected, 4));
    EXPECT_THAT(msg, HasSubstr("\n    \"statusCode\": 401"));

    // JSON that is not an array is a failure too.
    Fault obj;
    obj.status = 200;
    obj.body = R"({"state":"ok"})";
    sim.SetFault(Endpoint::States, obj);
    EXPECT_EQ(ErrorOf([&] { client.refreshEmployeState("C", "1"); }), "{\n    \"state\": \"ok\"\n}");

    // No JSON at all: the empty text.
    Fault html;
    html.status = 502;
    html.body = "<html>Bad gateway</html>";
    html.contentType = "text/html";
    sim.SetFault(Endpoint::States, html);
    EXPECT_EQ(ErrorOf([&] { client.refreshEmployeState("C", "1"); }), "");

    // A transport failure holds no reply: the failure, of its own type, says what happened.
    Set("E_api_url", DeadUrl());
    EXPECT_THROW(client.refreshEmployeState("C", "1"), http::TransportError);
    EXPECT_THAT(ErrorOf([&] { client.refreshEmployeState("C", "1"); }), HasSubstr("127.0.0.1"));
}

// Both calls share one client, so whatever the state request set up (GET, query, tenant header)
// must be cleared before the list is posted, and the list's body before the next state request.
TEST_F(VorlanClient, ListAfterStateSendsNoTenantNoQueryAndPosts) {
    ASSERT_NE(client.refreshEmployeState("C-07", "11111111H"), nullptr);
    ASSERT_EQ(EmployeeCount(client.getEmployees("C-07")), 3u);
    auto log = sim.Requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].method, "POST");
    EXPECT_EQ(log[1].query, "");
    EXPECT_TRUE(log[1].params.empty());
    EXPECT_FALSE(log[1].HasHeader("TenantID"));
    // And back: the state request is a GET without the list's body.
    ASSERT_NE(client.refreshEmployeState("C-07", "11111111H"), nullptr);
    // log is a copy taken before the third request, so it has to be fetched again.
    log = sim.Requests();
    EXPECT_EQ(log[2].method, "GET");
    EXPECT_TRUE(log[2].body.empty());
}

TEST_F(VorlanClient, TransportFailureReachesTheCallerWithCurlsMessage) {
    const std::string dead = DeadUrl();
    Set("E_api_url", dead);
    EXPECT_THROW(client.getEmployees(""), http::TransportError); // its kind known to the caller
    std::string msg = ErrorOf([&] { client.getEmployees(""); });
    EXPECT_THAT(msg, HasSubstr("127.0.0.1"));
    EXPECT_THAT(msg, HasSubstr(dead.substr(dead.rfind(':') + 1)));

    Fault drop;
    drop.drop = true;
    vorlansim::VorlanSim other;
    other.Start();
    other.SetFault(Endpoint::Employees, drop);
    Set("E_api_url", other.apiUrl());
    EXPECT_NE(ErrorOf([&] { client.getEmployees(""); }), "");
}

// What is left is "/access-control/employees", which names no host, so the call has to fail
// without reaching the simulator.
TEST_F(VorlanClient, EmptyAddressLeavesOnlyTheSubPathAndFails) {
    Set("E_api_url", "");
    EXPECT_NE(ErrorOf([&] { client.getEmployees(""); }), "");
    EXPECT_EQ(sim.RequestCount(), 0u);
}

TEST_F(VorlanClient, EmptySettingsStillSendEveryHeader) {
    // The canned "[]" serves both calls: for the list it is a value, an empty array, and for the
    // state it has no first element and gives null.
    testsupport::RawHttpServer raw(testsupport::RawHttpServer::JsonReply("[]"));
    for (const char *name : {"E_api_version", "E_Ocp_Apim_Subscription_Key", "E_TenantId", "E_userId",
                             "E_userPassword", "E_uniqueID", "E_api_suburl_employees"})
        Set(name, "");
    // With the list's sub-path empty, the list is requested at /list itself and the state at
    // /list/state.
    Set("E_api_url", raw.url("/list"));
    Set("E_api_suburl_recalculate_dni", "/state");

    ASSERT_NE(client.getEmployees(""), nullptr);
    EXPECT_EQ(client.refreshEmployeState("", ""), nullptr);

    // The server stores a request before it writes the reply, so once both calls have returned
    // both requests are here and no waiting is needed.
    auto requests = raw.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].rfind("POST /list HTTP/1.1\r\n", 0), 0u) << requests[0];
    EXPECT_EQ(requests[1].rfind("GET /list/state?DNI=&centerId= HTTP/1.1\r\n", 0), 0u) << requests[1];

    auto list = HeaderLines(requests[0]);
    const int accept = LineIndex(list, "Accept: ");
    const int charset = LineIndex(list, "Accept-Charset: ");
    const int version = LineIndex(list, "api-version:");
    const int key = LineIndex(list, "Ocp-Apim-Subscription-Key:");
    // A missing header gives index -1, which at() turns into a huge index and answers with an
    // exception, so the test fails rather than reading past the end. The comparison is exact:
    // nothing may follow the colon.
    EXPECT_EQ(list.at(version), "api-version:");
    EXPECT_EQ(list.at(key), "Ocp-Apim-Subscription-Key:");
    EXPECT_LT(accept, charset);
    EXPECT_LT(charset, version);
    EXPECT_LT(version, key);
    EXPECT_EQ(LineIndex(list, "TenantID"), -1);
    EXPECT_NE(requests[0].find(R"({"user":{"userId":"","userPassword":"","uniqueID":""},"center":""})"),
              std::string::npos);

    auto state = HeaderLines(requests[1]);
    const int tenant = LineIndex(state, "TenantID:");
    EXPECT_EQ(state.at(tenant), "TenantID:");
    EXPECT_LT(LineIndex(state, "api-version:"), LineIndex(state, "Ocp-Apim-Subscription-Key:"));
    EXPECT_LT(LineIndex(state, "Ocp-Apim-Subscription-Key:"), tenant);
    EXPECT_EQ(LineIndex(state, "Content-Type"), -1);
}

TEST_F(VorlanClient, RedirectsAreNotFollowed) {
    testsupport::LoopbackServer redirecting;
    const std::string target = sim.apiUrl() + "/access-control/employees";
    // A followed 307 keeps the method and the body, so the list request would arrive at the
    // simulator complete and be counted there. The pattern accepts whatever path the client posts
    // to.
    redirecting.server.Post(".*", [&](const httplib::Request &, httplib::Response &res) {
        res.status = 307;
        res.set_header("Location", target);
        res.set_content(R"({"moved":true})", "application/json");
    });
    redirecting.Start();
    Set("E_api_url", redirecting.url(""));
    TdmGetVorlanRequest local; // gone before the server, so no kept-alive connection delays its stop
    const json::Value *reply = local.getEmployees("");
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(json::ToText(*reply), R"({"moved":true})");
    EXPECT_EQ(sim.RequestCount(), 0u);
}

TEST_F(VorlanClient, StalledReplyTimesOutButASlowSteadyListArrives) {
    // The trickle below pauses 250 ms between pieces, well within one second, yet its eight pieces
    // take about two seconds in all. Only a limit on silence, not on the whole transfer, lets it
    // through.
    client.SetTimeouts(2s, 1s);

    // Bytes keep coming, slower in total than the limit: the whole list arrives.
    Fault trickle;
    trickle.trickleGap = 250ms;
    trickle.tricklePieces = 8;
    // The fault serves one request only; the stall set next is for the call after it.
    trickle.times = 1;
    sim.SetFault(Endpoint::Employees, trickle);
    EXPECT_EQ(EmployeeCount(client.getEmployees("")), 3u);

    // Nothing comes: the call gives up instead of hanging (the delay would outlast the test).
    Fault stall;
    stall.delay = 600s;
    sim.SetFault(Endpoint::Employees, stall);
    EXPECT_NE(ErrorOf([&] { client.getEmployees(""); }), "");
    sim.Stop(); // wakes the stalled handler
}

TEST_F(VorlanClient, AReplyThatTricklesInEndsAtTheOverallLimit) {
    // A byte now and then never trips the no-progress limit; the overall limit ends it.
    Fault trickle;
    trickle.trickleGap = 300ms;
    // Forty pieces at 300 ms take about 12 seconds, far beyond both the 700 ms limit and the
    // one-second setting used later.
    trickle.tricklePieces = 40;
    sim.SetFault(Endpoint::Employees, trickle);
    client.SetTotalTimeout(700ms);
    std::string msg = ErrorOf([&] { client.getEmployees(""); });
    EXPECT_THAT(msg, HasSubstr("timed out"));
    // A reply cut off midway counts as no reply, so the status is 0.
    EXPECT_EQ(client.LastStatus(), 0);

    // The settings value, in seconds, replaces the client's own limit; a value below 1 is refused.
    client.SetTotalTimeout(kVeryLong);
    TAPIRegistry::SetInteger(AppConfFolder, "vorlan-api-total-timeout", 1);
    msg = ErrorOf([&] { client.getEmployees(""); });
    // The limit just set on the client is an hour, so a message that starts its figure with 1 can
    // only stem from the setting.
    EXPECT_THAT(msg, HasSubstr("timed out after 1"));
    TAPIRegistry::SetInteger(AppConfFolder, "vorlan-api-total-timeout", 0);
    EXPECT_EQ(ErrorOf([&] { client.getEmployees(""); }),
              "The settings value \"vorlan-api-total-timeout\" must be 1 or more (it is 0)");
    sim.Stop(); // wakes the trickling handler
}

// The flag is passed by address and the thread captures it by reference, so it must outlive both
// the call and the thread. The wait is bounded at 30 seconds, after which the flag is set anyway
// and the request still ends.
TEST_F(VorlanClient, AStopRequestInterruptsTheRequest) {
    std::atomic<bool> stop{false};
    client.SetStopFlag(&stop);
    Fault stall;
    stall.delay = 600s;
    sim.SetFault(Endpoint::Employees, stall);
    std::thread stopper([&] {
        // The stop comes once the request is with the server.
        testsupport::WaitUntil([&] { return sim.RequestCount() == 1; }, 30s);
        stop = true;
    });
    std::string msg = ErrorOf([&] { client.getEmployees(""); });
    // Joined before the check: a thread that is still joinable when destroyed ends the whole
    // program.
    stopper.join();
    EXPECT_EQ(msg, "The request was given up: the program is stopping");
    sim.Stop();
}

TEST_F(VorlanClient, TheLastReplysStatusAndBodyAreKept) {
    Fault refusal;
    refusal.status = 503;
    refusal.body = "<html>Service Unavailable</html>";
    refusal.contentType = "text/html";
    refusal.times = 1;
    sim.SetFault(Endpoint::Employees, refusal);
    // Null alone does not say why there is no list; the kept status and body do.
    EXPECT_EQ(client.getEmployees(""), nullptr);
    EXPECT_EQ(client.LastStatus(), 503);
    EXPECT_EQ(client.LastBody(), "<html>Service Unavailable</html>");

    ASSERT_EQ(EmployeeCount(client.getEmployees("")), 3u);
    EXPECT_EQ(client.LastStatus(), 200);
    EXPECT_THAT(client.LastBody(), HasSubstr("EmployeesStatusResponse"));

    Set("E_api_url", DeadUrl());
    // The message is of no interest here, but ErrorOf still fails the test if nothing is thrown.
    // The values left by the 200 reply must be gone afterwards.
    ErrorOf([&] { client.getEmployees(""); });
    EXPECT_EQ(client.LastStatus(), 0) << "no reply came";
    EXPECT_EQ(client.LastBody(), "");
}

// A list read as JSON is held once, parsed: of its text only the head stays. A body that is no
// JSON stays whole, for the error that quotes it.
TEST_F(VorlanClient, OfALargeListOnlyTheHeadOfItsTextIsKept) {
    const auto list = vorlansim::GenerateEmployees(200, 5, 3);
    sim.SetEmployees(list);
    // Rebuilds the beginning of the simulator's reply, with commas only between employees. The
    // closing brackets are left out, as only the head is compared.
    std::string sent = R"({"EmployeesStatusResponse":{"Employees":[)";
    for (size_t i = 0; i < list.size(); ++i)
        sent += (i > 0 ? "," : "") + vorlansim::EmployeeJson(list[i]);
    // Makes sure the list is more than twice the kept length; with a shorter one the comparison
    // would not show that anything was cut.
    ASSERT_GT(sent.size(), 2 * TdmGetVorlanRequest::kKeptParsedBody);
    ASSERT_EQ(EmployeeCount(client.getEmployees("")), 200u);
    EXPECT_EQ(client.LastBody(), sent.substr(0, TdmGetVorlanRequest::kKeptParsedBody));

    Fault page;
    page.status = 502;
    page.body = "<html>" + std::string(3 * TdmGetVorlanRequest::kKeptParsedBody, 'x') + "</html>";
    page.contentType = "text/html";
    page.times = 1;
    sim.SetFault(Endpoint::Employees, page);
    EXPECT_EQ(client.getEmployees(""), nullptr);
    EXPECT_EQ(client.LastBody(), page.body);
}

// Unlike other bodies that give no value, this one raises an error instead of returning null, and
// it does so in both calls. The status stays 200, because the reply did arrive and was refused
// only when read.
TEST_F(VorlanClient, AReplyNestedTooDeepIsRefusedWithAClearError) {
    Fault deep;
    deep.status = 200;
    deep.body = R"({"EmployeesStatusResponse":{"Employees":)" + testsupport::NestedJson(100000) + "}}";
    sim.SetFault(Endpoint::Employees, deep);
    EXPECT_EQ(ErrorOf([&] { client.getEmployees(""); }), "The VORLAN reply is nested deeper than 512 levels");
    EXPECT_EQ(client.LastStatus(), 200);
    sim.SetFault(Endpoint::States, deep);
    EXPECT_EQ(ErrorOf([&] { client.refreshEmployeState("C", "1"); }),
              "The VORLAN reply is nested deeper than 512 levels");
}

// Sent as it stands, the value would end the api-version line and add a header of its own. The
// error names the header concerned, and the count of 0 shows that the check comes before any
// traffic.
TEST_F(VorlanClient, LineBreakInAStoredHeaderValueIsRefusedBeforeSending) {
    Set("E_api_version", "1.0\r\nX-Injected: yes");
    EXPECT_THAT(ErrorOf([&] { client.getEmployees(""); }), HasSubstr("api-version"));
    EXPECT_EQ(sim.RequestCount(), 0u);
}

// SetUp has already stored good settings; the store is then pointed at a root that cannot be
// opened. Since settings are read at each call, both calls must fail there, with the store's own
// text and before anything is sent.
TEST_F(VorlanClient, UnopenableSettingsFolderGivesTheStoresErrorUnchanged) {
    testsupport::TempDir dir;
    testsupport::PointSettingsStoreAtAnUnopenableRoot(dir.path());
    const std::string expected = "Error opening \\SYSTEM\\CurrentControlSet\\Services\\BS2_VORLAN_CONF";
    EXPECT_EQ(ErrorOf([&] { client.getEmployees(""); }), expected);
    EXPECT_EQ(ErrorOf([&] { client.refreshEmployeState("C", "1"); }), expected);
    EXPECT_EQ(sim.RequestCount(), 0u);
}

} // namespace
