// Request frame of the BioStar 2 client: login and logout, the session header, reading the
// reply status, HTTP status rules, transport failures, time-outs, TLS and the sanitizers.
#include "Bs2SimFixture.h"

#include "bs2_api/BS2_API2_CustomTypes.h"
#include "bs2_api/BS2_API_CustomTypes.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>

using bs2test::ErrorOf;
using bs2test::SimTest;
using namespace std::chrono_literals;

namespace {

class ClientTest : public SimTest {};

// --- Login ----------------------------------------------------------------------------------

TEST_F(ClientTest, LoginFromPartsBuildsTheUrlAndPostsTheCredentials) {
    std::string port = std::to_string(sim.Port());
    api.Login(response, false, "127.0.0.1", port, "admin", "admin");

    EXPECT_EQ(api.url, "http://127.0.0.1:" + port + "/api/");
    EXPECT_TRUE(response.ok);
    EXPECT_EQ(response.code, "0");
    EXPECT_EQ(api.login_id, "admin");
    EXPECT_EQ(api.password, "admin");
    ASSERT_EQ(sim.SessionCount(), 1u);
    EXPECT_EQ(api.bs_session_id.size(), 32u);

    auto req = Last();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/api/login");
    EXPECT_EQ(req.body, R"({"User":{"login_id":"admin","password":"admin"}})");
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
    EXPECT_EQ(req.Header("Accept"), "application/json, text/plain; q=0.9, text/html;q=0.8,");
    EXPECT_EQ(req.Header("Accept-Charset"), "utf-8, *;q=0.8");
    EXPECT_FALSE(req.Header("bs-session-id")) << "the login sends no session";
}

TEST_F(ClientTest, HttpsSchemeFollowsTheFlagNotThePort) {
    // The plain simulator cannot speak TLS, so the attempt fails; the URL is stored first.
    EXPECT_FALSE(ErrorOf([&] {
                     api.Login(response, true, "127.0.0.1", std::to_string(sim.Port()), "a", "b");
                 }).empty());
    EXPECT_EQ(api.url, "https://127.0.0.1:" + std::to_string(sim.Port()) + "/api/");

    // Port 443 with the flag off stays http (nothing listens there, the attempt fails).
    api.SetTimeouts(2s, 2s);
    ErrorOf([&] { api.Login(response, false, "127.0.0.1", "443", "a", "b"); });
    EXPECT_EQ(api.url, "http://127.0.0.1:443/api/");
}

TEST_F(ClientTest, CredentialsAreEscapedAsJsonStrings) {
    sim.SetAdmin("ad\"min", "p\\w\"d\n");
    api.Login(response, sim.BaseUrl(), "ad\"min", "p\\w\"d\n");
    EXPECT_TRUE(response.ok);
    EXPECT_EQ(Last().body, R"({"User":{"login_id":"ad\"min","password":"p\\w\"d\n"}})");
}

TEST_F(ClientTest, RefusedLoginRaisesInvalidLoginButTheStoredFormOnlyReportsIt) {
    api.bs_session_id = "old-session";
    EXPECT_EQ(ErrorOf([&] { api.Login(response, sim.BaseUrl(), "admin", "wrong"); }), "Invalid Login");
    EXPECT_FALSE(response.ok);
    EXPECT_EQ(response.code, "101");
    EXPECT_EQ(api.url, sim.BaseUrl());
    EXPECT_EQ(api.login_id, "admin");
    EXPECT_EQ(api.password, "wrong");
    EXPECT_EQ(api.bs_session_id, "") << "the refused attempt's (absent) session replaces the old one";

    TResponse r2;
    r2.ok = true;
    EXPECT_NO_THROW(api.Login(r2));
    EXPECT_FALSE(r2.ok);
    EXPECT_EQ(r2.code, "101");

    api.password = "admin";
    api.Login(r2);
    EXPECT_TRUE(r2.ok);
    EXPECT_FALSE(api.bs_session_id.empty());
}

TEST_F(ClientTest, LoginAcceptedWithoutSessionHeaderLeavesTheSessionEmpty) {
    ReplyOnce("POST", "login", R"({"Response":{"code":"0","message":"Success"}})");
    api.bs_session_id = "old";
    api.Login(response, sim.BaseUrl(), "admin", "admin");
    EXPECT_TRUE(response.ok);
    EXPECT_EQ(api.bs_session_id, "");
}

TEST_F(ClientTest, LoginErrorStatusKeepsThePreviousSession) {
    LogIn();
    std::string session = api.bs_session_id;
    FailOnce("POST", "login", 500);
    EXPECT_EQ(ErrorOf([&] { api.Login(response); }), "HTTPProtocolError:500");
    EXPECT_EQ(api.bs_session_id, session);
}

// --- Session header ---------------------------------------------------------------------------

TEST_F(ClientTest, EveryRequestAfterLoginCarriesTheSession) {
    LogIn();
    TUser usr;
    TUsers users;
    TUserGroups groups;
    T2UserGroups groups2;
    usr.UserId = "7";
    usr.UserGroup.Id = "1";
    api.addUser(response, usr);
    api.getUser(response, usr, "7");
    api.getUser("7");
    api.putUser(response, usr, true, false, false, false, false, false, true);
    api.putUser(response, "7", "email", "a@b.c");
    api.putUser(response, "7", R"({"User":{"phone":"1"}})");
    api.getUsers(response, "x");
    api.getUsersList(response, users, 1);
    api.getUsersParamsList(response, users, "limit=1");
    api.getUserGroups(response, groups);
    api.BS2_getUserGroups(response, groups2);
    api.addUserGroups(response, "G", "1");
    api.delUser(response, "7");
    std::string session = api.bs_session_id;
    api.Logout(response);

    auto log = sim.Requests();
    ASSERT_EQ(log.size(), 14u);
    for (const auto &r : log)
        EXPECT_EQ(r.Header("bs-session-id"), session) << r.method << " " << r.path;
}

TEST_F(ClientTest, WithoutLoginTheEmptySessionIsSentAndRefusedAsAReply) {
    api.url = sim.BaseUrl();
    response.ok = true;
    EXPECT_NO_THROW(api.delUser(response, "1"));
    EXPECT_FALSE(response.ok);
    EXPECT_EQ(response.code, "10");
    EXPECT_EQ(Last().Header("bs-session-id"), "");
}

TEST_F(ClientTest, TimedOutSessionIsAReplyWithCode11) {
    LogIn();
    sim.ExpireSessions();
    TUserGroups groups;
    api.getUserGroups(response, groups);
    EXPECT_FALSE(response.ok);
    EXPECT_EQ(response.code, "11");
    EXPECT_TRUE(groups.userGroup.empty());
}

// --- Reading the reply status --------------------------------------------------------------

struct StatusCase {
    const char *name;
    const char *body;
    bool ok;
    const char *code;
    const char *message;
};

class ReadResponseTest : public SimTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(ReadResponseTest, FillsTheResponseFromTheFirstResponseMember) {
    const auto &c = GetParam();
    LogIn();
    ReplyOnce("DELETE", "users", c.body);
    response.ok = true;
    response.code = "prev";
    response.message = "before";
    api.delUser(response, "1");
    EXPECT_EQ(response.ok, c.ok);
    EXPECT_EQ(response.code, c.code);
    EXPECT_EQ(response.message, c.message);
}

const StatusCase kStatusCases[] = {
    {"CodeOnly", R"({"Response":{"code":"0"}})", true, "0", "before"},
    {"CodeAndMessage", R"({"Response":{"code":"0","message":"Success"}})", true, "0", "Success"},
    {"NumericZero", R"({"Response":{"code":0}})", true, "0", "before"},
    {"DoubleZero", R"({"Response":{"code":"00"}})", false, "00", "before"},
    {"Refusal", R"({"Response":{"code":"201","message":"not found"}})", false, "201", "not found"},
    {"ResponseNull", R"({"Response":null})", false, "prev", "before"},
    {"ResponseText", R"({"Response":"0"})", false, "prev", "before"},
    {"NoResponse", R"({"User":{"code":"0"}})", false, "prev", "before"},
    {"EmptyObject", R"({})", false, "prev", "before"},
    {"FirstResponseWins", R"({"Response":{"code":"5","message":"a"},"Response":{"code":"0","message":"b"}})",
     false, "5", "a"},
    {"NullResponseSkipped", R"({"Response":null,"Response":{"code":"0"}})", true, "0", "before"},
    {"LaterDuplicateCodeWins", R"({"Response":{"code":"1","code":"0"}})", true, "0", "before"},
    {"CodeOfWrongKind", R"({"Response":{"code":{"v":"0"},"message":["x"]}})", false, "prev", "before"},
    {"CodeNull", R"({"Response":{"code":null,"message":null}})", false, "prev", "before"},
    {"ResponseAfterOtherMembers", R"({"httpResponseStatus":200,"x":[1],"Response":{"code":"0"}})", true, "0",
     "before"},
};

INSTANTIATE_TEST_SUITE_P(Replies, ReadResponseTest, ::testing::ValuesIn(kStatusCases),
                         [](const auto &info) { return std::string(info.param.name); });

// --- HTTP status and body rules --------------------------------------------------------------

struct HttpCase {
    const char *name;
    int status;
    const char *error; // empty: a normal reply with ok false
};

class HttpStatusTest : public SimTest, public ::testing::WithParamInterface<HttpCase> {};

TEST_P(HttpStatusTest, OnlyStatus400And401AreReadAsReplies) {
    const auto &c = GetParam();
    LogIn();
    FailOnce("GET", "users/*", c.status, "77");
    TUser usr;
    response.ok = true;
    response.code = "prev";
    if (std::string(c.error).empty()) {
        api.getUser(response, usr, "1");
        EXPECT_FALSE(response.ok);
        EXPECT_EQ(response.code, "77");
        EXPECT_EQ(response.message, "injected");
    } else {
        EXPECT_EQ(ErrorOf([&] { api.getUser(response, usr, "1"); }), c.error);
        EXPECT_FALSE(response.ok) << "a failed request leaves no ok behind";
        EXPECT_EQ(response.code, "prev");
    }
}

const HttpCase kHttpCases[] = {
    {"BadRequest", 400, ""},
    {"Unauthorized", 401, ""},
    {"Forbidden", 403, "HTTPProtocolError:403"},
    {"NotFound", 404, "HTTPProtocolError:404"},
    {"InternalError", 500, "HTTPProtocolError:500"},
    {"Unavailable", 503, "HTTPProtocolError:503"},
    {"Redirect", 302, "HTTPProtocolError:302"},
    {"MultipleChoices", 300, "HTTPProtocolError:300"},
};

INSTANTIATE_TEST_SUITE_P(Statuses, HttpStatusTest, ::testing::ValuesIn(kHttpCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ClientTest, A2xxOtherThan200IsReadAsAReply) {
    LogIn();
    ReplyOnce("DELETE", "users", R"({"Response":{"code":"0"}})", 204 + 2); // 206
    api.delUser(response, "1");
    EXPECT_TRUE(response.ok);
}

struct BodyCase {
    const char *name;
    const char *body;
    int status;
};

class UnreadableBodyTest : public SimTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(UnreadableBodyTest, FailsAfterOkWasSetToFalse) {
    const auto &c = GetParam();
    LogIn();
    ReplyOnce("POST", "v2/user_groups/search", c.body, c.status);
    TUserGroups groups;
    response.ok = true;
    std::string msg = ErrorOf([&] { api.getUserGroups(response, groups); });
    EXPECT_NE(msg.find("BioStar 2"), std::string::npos) << msg;
    EXPECT_FALSE(response.ok);
    EXPECT_TRUE(groups.userGroup.empty());
}

const BodyCase kBodyCases[] = {
    {"Empty", "", 200},
    {"NotJson", "<html>oops</html>", 200},
    {"Array", R"([{"Response":{"code":"0"}}])", 200},
    {"Text", R"("0")", 200},
    {"Truncated", R"({"Response":{"code":"0"},"UserGroupCollection":{"rows":[{"id")", 200},
    {"TrailingGarbage", R"({"Response":{"code":"0"}} x)", 200},
    {"EmptyOn400", "", 400},
    {"HtmlOn401", "<html>401</html>", 401},
};

INSTANTIATE_TEST_SUITE_P(Bodies, UnreadableBodyTest, ::testing::ValuesIn(kBodyCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ClientTest, MalformedReplyOfTheSimulatorIsAFailure) {
    LogIn();
    bs2sim::Fault f;
    f.path = "user_groups";
    f.malformed = true;
    f.count = 1;
    sim.AddFault(f);
    T2UserGroups groups;
    EXPECT_NE(ErrorOf([&] { api.BS2_getUserGroups(response, groups); }).find("not a JSON object"),
              std::string::npos);
}

// --- Transport failures -----------------------------------------------------------------------

TEST_F(ClientTest, AServerThatStopsAnsweringTimesOut) {
    LogIn();
    bs2sim::Fault f;
    f.path = "users/*";
    f.delay = 60s; // far beyond the shortened limit; stopping the simulator cuts it short
    sim.AddFault(f);
    api.SetTimeouts(2s, 1s);
    TUser usr;
    std::string msg = ErrorOf([&] { api.getUser(response, usr, "1"); });
    EXPECT_TRUE(msg.find("timed out") != std::string::npos || msg.find("too slow") != std::string::npos)
        << msg;
    EXPECT_FALSE(response.ok);

    // The client recovers on the next request.
    sim.ClearFaults();
    TUserGroups groups;
    api.getUserGroups(response, groups);
    EXPECT_TRUE(response.ok);
}

TEST_F(ClientTest, DroppedConnectionIsATransportErrorAndTheNextRequestWorks) {
    LogIn();
    // libcurl silently retries once on a kept-alive connection that closes, so drop twice.
    bs2sim::Fault f;
    f.path = "users/*";
    f.drop = true;
    f.count = 2;
    sim.AddFault(f);
    TUser usr;
    EXPECT_FALSE(ErrorOf([&] { api.getUser(response, usr, "1"); }).empty());
    EXPECT_EQ(sim.Requests().size(), 2u);
    api.getUser(response, usr, "1");
    EXPECT_EQ(response.code, "201");
}

TEST_F(ClientTest, RefusedConnectionIsATransportError) {
    std::string url = sim.BaseUrl();
    sim.Stop();
    std::string msg = ErrorOf([&] { api.Login(response, url, "admin", "admin"); });
    EXPECT_NE(msg, "Invalid Login");
    EXPECT_FALSE(msg.empty());
    EXPECT_FALSE(response.ok);
}

// --- Logout -----------------------------------------------------------------------------------

TEST_F(ClientTest, LogoutEndsTheSession) {
    LogIn();
    api.Logout(response);
    EXPECT_TRUE(response.ok);
    EXPECT_EQ(api.bs_session_id, "");
    EXPECT_EQ(sim.SessionCount(), 0u);
    auto req = Last();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/api/logout");
    EXPECT_EQ(req.body, "");
}

struct LogoutCase {
    const char *name;
    int status;  // injected status (0: none)
    bool drop;   // connection dropped
    bool raises; // the call fails
    bool keepsSession;
};

class LogoutTest : public SimTest, public ::testing::WithParamInterface<LogoutCase> {};

TEST_P(LogoutTest, TheSessionIsEmptiedOnlyWhenTheServerAnswered) {
    const auto &c = GetParam();
    LogIn();
    std::string session = api.bs_session_id;
    bs2sim::Fault f;
    f.path = "logout";
    f.status = c.status;
    f.code = "10";
    f.drop = c.drop;
    f.count = 2; // a dropped kept-alive connection is retried once
    sim.AddFault(f);
    if (c.raises)
        EXPECT_FALSE(ErrorOf([&] { api.Logout(response); }).empty());
    else
        EXPECT_NO_THROW(api.Logout(response));
    EXPECT_EQ(api.bs_session_id, c.keepsSession ? session : "");
}

const LogoutCase kLogoutCases[] = {
    {"Refused", 401, false, false, false},
    {"BadRequest", 400, false, false, false},
    {"ServerError", 500, false, true, true},
    {"Dropped", 0, true, true, true},
};

INSTANTIATE_TEST_SUITE_P(Outcomes, LogoutTest, ::testing::ValuesIn(kLogoutCases),
                         [](const auto &info) { return std::string(info.param.name); });

// --- TLS --------------------------------------------------------------------------------------

class TlsTest : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    std::string cert = (dir.path() / "server.pem").string();
    std::string key = (dir.path() / "server.key").string();
    std::unique_ptr<bs2sim::Bs2Sim> sim;
    TDM_BS2API api;
    TResponse response;

    void SetUp() override {
        bs2sim::WriteSelfSignedCertificate(cert, key);
        bs2sim::Config c;
        c.tlsCertFile = cert;
        c.tlsKeyFile = key;
        sim = std::make_unique<bs2sim::Bs2Sim>(c);
        sim->Start();
    }
};

TEST_F(TlsTest, AServerCertificateOfItsOwnMakingIsRefused) {
    if (testsupport::UnderWine())
        GTEST_SKIP() << "Wine's Schannel accepts any server certificate: it does not check the chain against "
                        "the certificate store as Windows does";
    std::string port = std::to_string(sim->Port());
    std::string msg = ErrorOf([&] { api.Login(response, true, "127.0.0.1", port, "admin", "admin"); });
    EXPECT_NE(msg.find("certificate"), std::string::npos) << msg;
    EXPECT_TRUE(sim->Requests().empty());
}

TEST_F(TlsTest, AServerCertificateOfItsOwnMakingIsTrustedThroughTheCaFile) {
    std::string port = std::to_string(sim->Port());
    api.SetCaFile(cert);
    // By the certificate's DNS name: with a CA file, Schannel's libcurl matches DNS names only.
    api.Login(response, true, "localhost", port, "admin", "admin");
    EXPECT_TRUE(response.ok);
    TUserGroups groups;
    api.getUserGroups(response, groups);
    EXPECT_TRUE(response.ok);
    EXPECT_EQ(groups.userGroup.size(), 1u);
}

TEST_F(TlsTest, AMissingCaFileIsAnError) {
    api.SetCaFile((dir.path() / "absent.pem").string());
    std::string msg = ErrorOf(
        [&] { api.Login(response, true, "127.0.0.1", std::to_string(sim->Port()), "admin", "admin"); });
    EXPECT_NE(msg.find("absent.pem"), std::string::npos) << msg;
}

// --- Sanitizers -------------------------------------------------------------------------------

struct TextCase {
    const char *name;
    const char *in;
    const char *out;
};

class NameSanitizerTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(NameSanitizerTest, DotsQuotesAndDoubleQuotesBecomeSpaces) {
    const auto &c = GetParam();
    std::string out = TDM_BS2API::FieldName_AllowedCharacters(c.in);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(out.size(), std::string(c.in).size());
}

const TextCase kNameCases[] = {
    {"ApostropheAndTwoDots", "J.R. O'Brien", "J R  O Brien"},
    {"DoubleQuote", "Ana \"la\" Roca", "Ana  la  Roca"},
    {"Untouched", "María-José Núñez", "María-José Núñez"},
    {"Empty", "", ""},
    {"OnlyMarks", ".'\"", "   "},
};

INSTANTIATE_TEST_SUITE_P(Names, NameSanitizerTest, ::testing::ValuesIn(kNameCases),
                         [](const auto &info) { return std::string(info.param.name); });

class PhoneSanitizerTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(PhoneSanitizerTest, KeepsDigitsAndPlus) {
    const auto &c = GetParam();
    EXPECT_EQ(TDM_BS2API::FieldPhone_AllowedCharacters(c.in), c.out);
}

const TextCase kPhoneCases[] = {
    {"International", "+34 (93) 123-45-67", "+34931234567"},
    {"Empty", "", ""},
    {"Letters", "ext. 12a", "12"},
    {"NonAsciiDigits", "١٢3", "3"},
};

INSTANTIATE_TEST_SUITE_P(Phones, PhoneSanitizerTest, ::testing::ValuesIn(kPhoneCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
