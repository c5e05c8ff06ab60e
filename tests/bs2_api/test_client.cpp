// Request frame of the BioStar 2 client: login and logout, the session header, reading the
// reply status, HTTP status rules, transport failures, time-outs, TLS and the sanitizers.
#include "Bs2SimFixture.h"

#include "bs2_api/BS2_API2_CustomTypes.h"
#include "bs2_api/BS2_API_CustomTypes.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

using bs2test::ErrorOf;
using bs2test::SimTest;
using namespace std::chrono_literals;

namespace {

// Starts with the simulator running and nobody logged in, so tests that need a session call
// LogIn() first. That call also empties the request log, which is why the counts below leave the
// first login out.
class ClientTest : public SimTest {};

// --- Login ----------------------------------------------------------------------------------

TEST_F(ClientTest, LoginFromPartsBuildsTheUrlAndPostsTheCredentials) {
    std::string port = std::to_string(sim.Port());
    api.Login(response, false, "127.0.0.1", port, "admin", "admin");

    // The form that takes the parts stores the finished URL, ending in "/api/", in the same field
    // that the form taking a URL fills.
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
    // Compared as exact text, so the order of the members and the absence of blanks are fixed too.
    EXPECT_EQ(req.body, R"({"User":{"login_id":"admin","password":"admin"}})");
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
    EXPECT_EQ(req.Header("Accept"), "application/json, text/plain; q=0.9, text/html;q=0.8,");
    EXPECT_EQ(req.Header("Accept-Charset"), "utf-8, *;q=0.8");
    EXPECT_FALSE(req.Header("bs-session-id")) << "the login sends no session";
}

TEST_F(ClientTest, HttpsSchemeFollowsTheFlagNotThePort) {
    // The plain simulator cannot speak TLS, so the attempt fails; the URL is stored first.
    EXPECT_FALSE(ErrorOf([&] {
                     // The text of the failure comes from the TLS library, so it is only required
                     // not to be empty.
                     api.Login(response, true, "127.0.0.1", std::to_string(sim.Port()), "a", "b");
                 }).empty());
    EXPECT_EQ(api.url, "https://127.0.0.1:" + std::to_string(sim.Port()) + "/api/");

    // Port 443 with the flag off stays http (nothing listens there, the attempt fails).
    api.SetTimeouts(2s, 2s);
    // The message is dropped because only the stored URL matters here, but ErrorOf still fails the
    // test if the login raises nothing.
    ErrorOf([&] { api.Login(response, false, "127.0.0.1", "443", "a", "b"); });
    EXPECT_EQ(api.url, "http://127.0.0.1:443/api/");
}

TEST_F(ClientTest, CredentialsAreEscapedAsJsonStrings) {
    // The simulator expects the same odd credentials, so an accepted login proves that the escaped
    // body decodes to the original text. The body check then pins the escapes themselves: in the
    // raw literal \n is a backslash and a letter, not a line feed.
    sim.SetAdmin("ad\"min", "p\\w\"d\n");
    api.Login(response, sim.BaseUrl(), "ad\"min", "p\\w\"d\n");
    EXPECT_TRUE(response.ok);
    EXPECT_EQ(Last().body, R"({"User":{"login_id":"ad\"min","password":"p\\w\"d\n"}})");
}

TEST_F(ClientTest, RefusedLoginRaisesInvalidLoginButTheStoredFormOnlyReportsIt) {
    api.bs_session_id = "old-session";
    // Two attempts, as one assertion checks the type of the exception and the other its text.
    EXPECT_THROW(api.Login(response, sim.BaseUrl(), "admin", "wrong"), TLoginRefused);
    EXPECT_EQ(ErrorOf([&] { api.Login(response, sim.BaseUrl(), "admin", "wrong"); }), "Invalid Login");
    EXPECT_FALSE(response.ok);
    EXPECT_EQ(response.code, "101");
    EXPECT_EQ(api.url, sim.BaseUrl());
    EXPECT_EQ(api.login_id, "admin");
    EXPECT_EQ(api.password, "wrong");
    EXPECT_EQ(api.bs_session_id, "") << "the refused attempt's (absent) session replaces the old one";

    TResponse r2;
    // Set to true beforehand so that the refused login is seen to clear it.
    r2.ok = true;
    // This form takes the URL and the credentials from the fields left by the attempt above, so it
    // sends the wrong password again, yet it reports the refusal in the response and does not
    // throw.
    EXPECT_NO_THROW(api.Login(r2));
    EXPECT_FALSE(r2.ok);
    EXPECT_EQ(r2.code, "101");

    // Changing the field is enough, as the stored form reads it at each call.
    api.password = "admin";
    api.Login(r2);
    EXPECT_TRUE(r2.ok);
    EXPECT_FALSE(api.bs_session_id.empty());
}

TEST_F(ClientTest, LoginAcceptedWithoutSessionHeaderLeavesTheSessionEmpty) {
    ReplyOnce("POST", "login", R"({"Response":{"code":"0","message":"Success"}})");
    // An old session must not outlive an accepted login, even one that brings no new session.
    api.bs_session_id = "old";
    api.Login(response, sim.BaseUrl(), "admin", "admin");
    EXPECT_TRUE(response.ok);
    EXPECT_EQ(api.bs_session_id, "");
}

TEST_F(ClientTest, LoginErrorStatusKeepsThePreviousSession) {
    LogIn();
    std::string session = api.bs_session_id;
    // One fault would not do: the second attempt would get through and the login would succeed.
    FailEvery("POST", "login", 500);
    EXPECT_EQ(ErrorOf([&] { api.Login(response); }), "HTTPProtocolError:500");
    // Unlike a refusal, which empties the session, an error status says nothing about the login,
    // so the old session stays.
    EXPECT_EQ(api.bs_session_id, session);
    EXPECT_EQ(sim.Requests().size(), 3u) << "the login is a read, tried three times";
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
    // Copied before the logout, which empties the field.
    std::string session = api.bs_session_id;
    api.Logout(response);

    auto log = sim.Requests();
    // Thirteen calls above and the logout, one request each. The size is asserted so that a call
    // which sent nothing, or sent twice, does not slip through the loop.
    ASSERT_EQ(log.size(), 14u);
    for (const auto &r : log)
        EXPECT_EQ(r.Header("bs-session-id"), session) << r.method << " " << r.path;
}

TEST_F(ClientTest, WithoutLoginTheEmptySessionIsSentAndRefusedAsAReply) {
    // Set by hand because no login has stored it.
    api.url = sim.BaseUrl();
    response.ok = true;
    // The refusal does not raise and does not start a new login: there was no session that could
    // have ended.
    EXPECT_NO_THROW(api.delUser(response, "1"));
    EXPECT_FALSE(response.ok);
    EXPECT_EQ(response.code, "10");
    // The header goes out with an empty value here, while a login sends no such header at all.
    EXPECT_EQ(Last().Header("bs-session-id"), "");
}

// --- Lost session -----------------------------------------------------------------------------

struct RenewalCase {
    const char *name;
    // Receives the client and the response of the running test, so the table can live outside the
    // fixture.
    std::function<void(TDM_BS2API &, TResponse &)> call;
    const char *method;
    const char *path; // of the request, as logged
};

class SessionRenewalTest : public SimTest, public ::testing::WithParamInterface<RenewalCase> {};

TEST_P(SessionRenewalTest, ARequestOfAnEndedSessionIsRepeatedOnceAfterANewLogin) {
    const auto &c = GetParam();
    bs2sim::SimUser ann;
    ann.userId = "12";
    ann.name = "Ann";
    // User 12 has to exist, or the read of it would be refused after the new login and ok would
    // stay false.
    sim.PutUser(ann);
    LogIn();
    const std::string oldSession = api.bs_session_id;
    // Ends the sessions on the server's side only; the client still holds the old id and learns of
    // it from the next reply.
    sim.ExpireSessions();

    c.call(api, response);
    EXPECT_TRUE(response.ok) << response.code << " " << response.message;
    EXPECT_EQ(api.SessionRenewals(), 1);
    EXPECT_NE(api.bs_session_id, oldSession);
    auto log = sim.Requests();
    // The refused request, the login and the repeated request. Asserted, because the entries are
    // read by index below.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].method + " " + log[0].path, std::string(c.method) + " " + c.path);
    EXPECT_EQ(log[0].Header("bs-session-id"), oldSession);
    EXPECT_EQ(log[1].path, "/api/login");
    EXPECT_EQ(log[2].method + " " + log[2].path, std::string(c.method) + " " + c.path);
    // The repeated request must carry the new session; with the old header it would be refused
    // again.
    EXPECT_EQ(log[2].Header("bs-session-id"), api.bs_session_id);
    // The body is sent again unchanged, which matters for the calls that write.
    EXPECT_EQ(log[2].body, log[0].body);
}

// Writes are in the table too, though they are not retried after a server error: a 401 means that
// the server turned the request down, so repeating it cannot carry it out twice.
const RenewalCase kRenewalCases[] = {
    {"UserRead",
     [](TDM_BS2API &a, TResponse &r) {
         TUser u;
         a.getUser(r, u, "12");
     },
     "GET", "/api/users/12"},
    {"GroupList",
     [](TDM_BS2API &a, TResponse &r) {
         TUserGroups g;
         a.getUserGroups(r, g);
     },
     "POST", "/api/v2/user_groups/search"},
    {"UserWrite",
     [](TDM_BS2API &a, TResponse &r) {
         TUser u;
         u.UserId = "12";
         u.Name = "Ann B";
         a.putUser(r, u, true, false, false, false, false, false, false);
     },
     "PUT", "/api/users/12"},
    {"UserDeletion", [](TDM_BS2API &a, TResponse &r) { a.delUser(r, "12"); }, "DELETE", "/api/users"},
};

INSTANTIATE_TEST_SUITE_P(Requests, SessionRenewalTest, ::testing::ValuesIn(kRenewalCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ClientTest, EveryEndOfTheSessionIsMendedAgain) {
    LogIn();
    TUserGroups groups;
    // The renewal is limited per request, not per client: each of the three lost sessions is
    // mended and raises the counter by one.
    for (int i = 1; i <= 3; ++i) {
        sim.ExpireSessions();
        api.getUserGroups(response, groups);
        EXPECT_TRUE(response.ok);
        EXPECT_EQ(api.SessionRenewals(), i);
    }
    // The ended sessions are gone from the simulator, and only that of the last renewal is left.
    EXPECT_EQ(sim.SessionCount(), 1u);
}

TEST_F(ClientTest, A401RightAfterANewLoginFailsWithTheServersMessage) {
    LogIn();
    bs2sim::Fault f;
    f.path = "users/*";
    f.status = 401;
    f.code = "11";
    f.message = "Login session timed out";
    // One 401 for the request itself and one for its repetition after the new login. With a count
    // of 1 the repetition would get through.
    f.count = 2;
    sim.AddFault(f);
    TUser usr;
    EXPECT_EQ(ErrorOf([&] { api.getUser(response, usr, "1"); }),
              "Login session timed out (HTTP 401 right after a new login)");
    EXPECT_EQ(api.SessionRenewals(), 1) << "one new login, not one per 401";
    // The read, the login and the repeated read; after the second 401 the client gives up.
    EXPECT_EQ(sim.Requests().size(), 3u);

    // Without a readable body the failure still says what happened.
    ReplyOnce("GET", "users/*", "<html>401</html>", 401);
    // Two single replies have the same effect as the count of 2 above. The bodies are not JSON, so
    // there is no server message to quote and "Unauthorized" takes its place.
    ReplyOnce("GET", "users/*", "<html>401</html>", 401);
    EXPECT_EQ(ErrorOf([&] { api.getUser(response, usr, "1"); }),
              "Unauthorized (HTTP 401 right after a new login)");
}

TEST_F(ClientTest, ANewLoginThatIsRefusedFailsTheRequest) {
    LogIn();
    // The client still has the old password stored, so the login it tries by itself is refused
    // with code 101.
    sim.SetAdmin("admin", "changed");
    sim.ExpireSessions();
    TUserGroups groups;
    std::string msg = ErrorOf([&] { api.getUserGroups(response, groups); });
    // rfind with position 0 looks at the start only, so this tests a prefix and leaves the rest of
    // the message open.
    EXPECT_EQ(msg.rfind("The session ended and a new login was refused: 101", 0), 0u) << msg;
    EXPECT_FALSE(response.ok);
}

TEST_F(ClientTest, RequestsBoundToTheirSessionReadA401AsAReply) {
    LogIn();
    sim.ExpireSessions();
    // A logout belongs to the session it ends. A new login would only open another session to
    // close, so the 401 is handed back as the reply, after a single request.
    api.Logout(response);
    EXPECT_FALSE(response.ok);
    EXPECT_EQ(response.code, "11");
    EXPECT_EQ(api.SessionRenewals(), 0);
    EXPECT_EQ(sim.Requests().size(), 1u);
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
    // All three members are filled beforehand to show which the reply replaces: ok is worked out
    // anew each time, while code and message keep "prev" and "before" when the reply has no usable
    // value for them.
    response.ok = true;
    response.code = "prev";
    response.message = "before";
    api.delUser(response, "1");
    EXPECT_EQ(response.ok, c.ok);
    EXPECT_EQ(response.code, c.code);
    EXPECT_EQ(response.message, c.message);
}

// The code has to be exactly "0": "00" is a refusal, while the number 0 is read as the text "0".
// Of several Response members the first that is not null is used, but inside it a later code
// replaces an earlier one. Values of another kind, such as an object or null, are passed over.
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
    size_t attempts;   // of the user read, which is retried on 5xx
};

class HttpStatusTest : public SimTest, public ::testing::WithParamInterface<HttpCase> {};

// A user read also takes a 404 with a "Response" as a reply: a server may answer a user it does
// not have so.
TEST_P(HttpStatusTest, OnlyStatus400And401AreReadAsReplies) {
    const auto &c = GetParam();
    LogIn();
    // The fault stays in place for all attempts and for the second call further down.
    FailEvery("GET", "users/*", c.status, "77");
    TUser usr;
    response.ok = true;
    response.code = "prev";
    if (std::string(c.error).empty()) {
        // For these rows a refusal is a normal outcome: nothing is thrown, and the server's code
        // and message are in the response.
        api.getUser(response, usr, "1");
        EXPECT_FALSE(response.ok);
        EXPECT_EQ(response.code, "77");
        EXPECT_EQ(response.message, "injected");
    } else {
        EXPECT_EQ(ErrorOf([&] { api.getUser(response, usr, "1"); }), c.error);
        EXPECT_FALSE(response.ok) << "a failed request leaves no ok behind";

        // The server did send "77", but on this path it travels in the exception only and the
        // response keeps its old code.
        EXPECT_EQ(response.code, "prev");
    }
    // Counted before the call below, which sends further requests.
    EXPECT_EQ(sim.Requests().size(), c.attempts);
    if (std::string(c.error).empty())
        return;
    // The kind, the status and the server's code travel with the error, not only in its text.
    try {
        // Called a second time because ErrorOf returns the text alone, while the type and its
        // members have to be looked at here.
        api.getUser(response, usr, "1");
        ADD_FAILURE() << "no error";
    } catch (const THttpStatusError &e) {
        EXPECT_EQ(e.Status(), c.status);
        EXPECT_EQ(e.Code(), "77");
    }
}

// 401 of a logged-in session renews it (see Lost session); without a session it is a reply.
const HttpCase kHttpCases[] = {
    {"BadRequest", 400, "", 1},
    {"Forbidden", 403, "HTTPProtocolError:403", 1},
    {"NotFoundWithAResponse", 404, "", 1},
    {"InternalError", 500, "HTTPProtocolError:500", 3},
    {"Unavailable", 503, "HTTPProtocolError:503", 3},
    {"Redirect", 302, "HTTPProtocolError:302", 1},
    {"MultipleChoices", 300, "HTTPProtocolError:300", 1},
};

INSTANTIATE_TEST_SUITE_P(Statuses, HttpStatusTest, ::testing::ValuesIn(kHttpCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ClientTest, A404IsAReplyOnlyToAUserReadAndOnlyWithAResponse) {
    LogIn();
    TUser usr;
    ReplyOnce("GET", "users/*", "<html><body>Not Found</body></html>", 404);
    // Being a user read is not enough: an HTML page, or JSON without a Response, more likely means
    // a wrong address than a missing user.
    EXPECT_EQ(ErrorOf([&] { api.getUser(response, usr, "1"); }), "HTTPProtocolError:404");
    ReplyOnce("GET", "users/*", R"({"error":"no such path"})", 404);
    EXPECT_EQ(ErrorOf([&] { api.getUser(response, usr, "1"); }), "HTTPProtocolError:404");
    // This reply does hold a Response with a code, and still raises, because the request is a
    // deletion. The write below is treated in the same way.
    FailOnce("DELETE", "users", 404, "201");
    EXPECT_EQ(ErrorOf([&] { api.delUser(response, "1"); }), "HTTPProtocolError:404");
    FailOnce("PUT", "users/*", 404, "201");
    EXPECT_EQ(ErrorOf([&] { api.putUser(response, "1", "name", "x"); }), "HTTPProtocolError:404");
    // The simulator answering a missing user with 404, as one switch makes it.
    sim.SetSwitch("not-found-status", "404");
    api.getUser(response, usr, "nobody");
    EXPECT_FALSE(response.ok);
    EXPECT_EQ(response.code, "201");
    // A reply without a user leaves the record empty.
    EXPECT_TRUE(usr.UserId.empty());
}

TEST_F(ClientTest, A2xxOtherThan200IsReadAsAReply) {
    LogIn();
    // HTTP allows no body with a 204, so another status above 200 is used to carry one.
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
    // The fault answers one request only. A second attempt would get a good reply, so the error
    // also shows that an unreadable body is not retried.
    ReplyOnce("POST", "v2/user_groups/search", c.body, c.status);
    TUserGroups groups;
    response.ok = true;
    std::string msg = ErrorOf([&] { api.getUserGroups(response, groups); });
    EXPECT_NE(msg.find("BioStar 2"), std::string::npos) << msg;
    EXPECT_FALSE(response.ok);
    // Nothing of a broken reply may reach the caller's list, not even from a body that is sound up
    // to the point where it breaks off.
    EXPECT_TRUE(groups.userGroup.empty());
}

// "Truncated" and "TrailingGarbage" hold a complete code "0" before the fault, so ok must not be
// taken from a body that has not been read to its end. The two rows with status 400 show that a
// status read as a reply still needs a readable body.
const BodyCase kBodyCases[] = {
    {"Empty", "", 200},
    {"NotJson", "<html>oops</html>", 200},
    {"Array", R"([{"Response":{"code":"0"}}])", 200},
    {"Text", R"("0")", 200},
    {"Truncated", R"({"Response":{"code":"0"},"UserGroupCollection":{"rows":[{"id")", 200},
    {"TrailingGarbage", R"({"Response":{"code":"0"}} x)", 200},
    {"EmptyOn400", "", 400},
    {"HtmlOn400", "<html>400</html>", 400},
};

INSTANTIATE_TEST_SUITE_P(Bodies, UnreadableBodyTest, ::testing::ValuesIn(kBodyCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ClientTest, AReplyNestedTooDeepIsRefusedWithAClearError) {
    LogIn();
    // Well-formed JSON with 100000 levels, far above the limit of 512, so it is refused for its
    // depth and not for its syntax. The code "0" in front must not make the response ok.
    const std::string deep = R"({"Response":{"code":"0"},"UserGroupCollection":{"rows":)" +
                             testsupport::NestedJson(100000, "{}") + "}}";
    ReplyOnce("POST", "v2/user_groups/search", deep);
    TUserGroups groups;
    EXPECT_EQ(ErrorOf([&] { api.getUserGroups(response, groups); }),
              "The BioStar 2 server sent a reply nested deeper than 512 levels (HTTP 200)");
    EXPECT_FALSE(response.ok);
    EXPECT_TRUE(groups.userGroup.empty());
}

TEST_F(ClientTest, MalformedReplyOfTheSimulatorIsAFailure) {
    LogIn();
    bs2sim::Fault f;
    f.path = "user_groups";
    f.malformed = true;
    // With a count of 1 a repeated request would be answered well, so the failure also shows that
    // the client does not try again.
    f.count = 1;
    sim.AddFault(f);
    T2UserGroups groups;
    EXPECT_NE(ErrorOf([&] { api.BS2_getUserGroups(response, groups); }).find("not a JSON object"),
              std::string::npos);
}

// --- Transport failures -----------------------------------------------------------------------

TEST_F(ClientTest, AServerThatStopsAnsweringTimesOutAndTheReadIsTriedThreeTimes) {
    LogIn();
    bs2sim::Fault f;
    f.path = "users/*";
    f.delay = 60s; // far beyond the shortened limit; stopping the simulator cuts it short
    // No count is set, and the fault meets all three attempts.
    sim.AddFault(f);
    // Set after the login, so the short limit applies to the read under test and not to the login.
    api.SetTimeout(200ms);
    TUser usr;
    std::string msg = ErrorOf([&] { api.getUser(response, usr, "1"); });
    EXPECT_NE(msg.find("timed out"), std::string::npos) << msg;
    EXPECT_NE(msg.find("(limit 200)"), std::string::npos) << msg;
    EXPECT_FALSE(response.ok);
    EXPECT_EQ(sim.Requests().size(), 3u);
    // Three attempts have two pauses between them, 1 s and then 3 s. The fixture records them
    // without waiting.
    EXPECT_EQ(retryWaits, (std::vector<std::chrono::milliseconds>{1s, 3s}));
    // Each attempt counts as a failure of its own, not each call.
    EXPECT_EQ(api.ConsecutiveTransportFailures(), 3);

    // The client recovers on the next request, and the count starts again.
    sim.ClearFaults();
    TUserGroups groups;
    // The faults are gone, so this first reply puts the count back to 0.
    api.getUserGroups(response, groups);
    EXPECT_TRUE(response.ok);
    EXPECT_EQ(api.ConsecutiveTransportFailures(), 0);
}

TEST_F(ClientTest, ADroppedReadIsTriedAgainAndATransportFailureIsNeverAMissingUser) {
    LogIn();
    // libcurl silently retries once on a kept-alive connection that closes, so drop twice.
    bs2sim::Fault f;
    f.path = "users/*";
    f.drop = true;
    // The first attempt uses up both drops, as it is sent twice, and the second attempt gets the
    // answer: three requests in the log but only one pause.
    f.count = 2;
    sim.AddFault(f);
    TUser usr;
    api.getUser(response, usr, "1");
    EXPECT_FALSE(response.ok);
    EXPECT_EQ(response.code, "201") << "the server's own answer: no such user";
    EXPECT_EQ(sim.Requests().size(), 3u);
    EXPECT_EQ(retryWaits, std::vector<std::chrono::milliseconds>{1s});
    EXPECT_EQ(api.ConsecutiveTransportFailures(), 0);

    // A server that never answers is a failure, not a missing user.
    sim.ClearRequests();
    // A count of -1 never runs out, so all attempts of the next read fail.
    f.count = -1;
    sim.AddFault(f);
    EXPECT_FALSE(ErrorOf([&] { api.getUser(response, usr, "1"); }).empty());
    EXPECT_FALSE(response.ok);
    EXPECT_EQ(response.code, "201") << "left as it was";
    EXPECT_EQ(api.ConsecutiveTransportFailures(), 3);
}

// --- Retries ------------------------------------------------------------------------------------

TEST_F(ClientTest, ReadRetriesCanBeTurnedOffForAConnectionTest) {
    LogIn();
    FailEvery("POST", "v2/user_groups/search", 503);
    // No retries still means one attempt.
    api.SetReadRetries(0);
    TUserGroups groups;
    EXPECT_EQ(ErrorOf([&] { api.getUserGroups(response, groups); }), "HTTPProtocolError:503");
    EXPECT_EQ(sim.Requests().size(), 1u);
    EXPECT_TRUE(retryWaits.empty());
}

struct RetryCase {
    const char *name;
    int status;             // of the faulty replies
    int faults;             // replies that fail before the normal one
    const char *retryAfter; // header of the faulty replies; empty for none
    // The expected pauses in order, one fewer than the requests sent.
    std::vector<std::chrono::milliseconds> waits;
    bool succeeds;
    size_t requests;
};

class RetryTest : public SimTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(RetryTest, AReadIsTriedAtMostThreeTimesWithPausesBetween) {
    const auto &c = GetParam();
    LogIn();
    bs2sim::Fault f;
    f.method = "POST";
    f.path = "v2/user_groups/search";
    f.status = c.status;
    f.count = c.faults;
    // An empty text adds no header at all, which is a different case from a header with the value
    // "0".
    if (*c.retryAfter)
        f.headers.emplace_back("Retry-After", c.retryAfter);
    sim.AddFault(f);
    TUserGroups groups;
    if (c.succeeds) {
        api.getUserGroups(response, groups);
        EXPECT_TRUE(response.ok);
        EXPECT_FALSE(groups.userGroup.empty());
    } else {
        EXPECT_EQ(ErrorOf([&] { api.getUserGroups(response, groups); }),
                  "HTTPProtocolError:" + std::to_string(c.status));
    }
    // Compared as a whole list, so a pause too many, one too few or a wrong length fails alike.
    EXPECT_EQ(retryWaits, c.waits);
    EXPECT_EQ(sim.Requests().size(), c.requests);
}

// A Retry-After in seconds replaces the usual pause: 7 gives 7 s, 0 gives none, and 120 is cut to
// 30 s. A date is not used, so the pause stays at 1 s. After the third failure there is no further
// pause, and a 404 is not retried.
const RetryCase kRetryCases[] = {
    {"OneServerError", 500, 1, "", {1s}, true, 2},
    {"TwoServerErrors", 502, 2, "", {1s, 3s}, true, 3},
    {"ThreeServerErrors", 503, 3, "", {1s, 3s}, false, 3},
    {"TooManyRequestsWithRetryAfter", 429, 1, "7", {7s}, true, 2},
    {"RetryAfterZero", 503, 1, "0", {0s}, true, 2},
    {"RetryAfterCappedAtThirtySeconds", 429, 2, "120", {30s, 30s}, true, 3},
    {"RetryAfterAsADateUsesTheUsualPause", 503, 1, "Wed, 21 Oct 2015 07:28:00 GMT", {1s}, true, 2},
    {"NotFoundIsAnAnswer", 404, 1, "", {}, false, 1},
};

INSTANTIATE_TEST_SUITE_P(Replies, RetryTest, ::testing::ValuesIn(kRetryCases),
                         [](const auto &info) { return std::string(info.param.name); });

struct WriteCase {
    const char *name;
    std::function<void(TDM_BS2API &, TResponse &)> call;
    const char *method;
    const char *path; // of the fault
};

class WriteNotRetriedTest : public SimTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteNotRetriedTest, AWriteIsSentOnce) {
    const auto &c = GetParam();
    LogIn();
    // A read would be tried again after this status. A write may have been carried out before the
    // error came, and sending it again could do it twice.
    FailEvery(c.method, c.path, 503);
    EXPECT_EQ(ErrorOf([&] { c.call(api, response); }), "HTTPProtocolError:503");
    EXPECT_EQ(sim.Requests().size(), 1u);
    EXPECT_TRUE(retryWaits.empty());
    EXPECT_EQ(api.ConsecutiveTransportFailures(), 1) << "a server error counts as no answer";
    // Puts the count back to 0, so that the 1 expected at the end comes from the dropped
    // connection alone.
    api.ResetTransportFailures();

    sim.ClearFaults();
    sim.ClearRequests();
    bs2sim::Fault drop;
    drop.method = c.method;
    drop.path = c.path;
    drop.drop = true;
    sim.AddFault(drop);
    // The number of requests is not checked in this half, because the transport may itself send
    // again on a connection that was closed.
    EXPECT_FALSE(ErrorOf([&] { c.call(api, response); }).empty());
    EXPECT_TRUE(retryWaits.empty());
    // One failure for the call, however often the transport sent it.
    EXPECT_EQ(api.ConsecutiveTransportFailures(), 1);
}

// A user search goes out as a POST as well, so what keeps these calls from being retried is that
// they write, not their HTTP method.
const WriteCase kWriteCases[] = {
    {"UserCreation",
     [](TDM_BS2API &a, TResponse &r) {
         TUser u;
         u.UserId = "77";
         u.Name = "New";
         u.UserGroup.Id = "1";
         a.addUser(r, u);
     },
     "POST", "users"},
    {"UserWrite", [](TDM_BS2API &a, TResponse &r) { a.putUser(r, "12", "name", "X"); }, "PUT", "users/*"},
    {"UserDeletion", [](TDM_BS2API &a, TResponse &r) { a.delUser(r, "12"); }, "DELETE", "users"},
    {"GroupCreation", [](TDM_BS2API &a, TResponse &r) { a.addUserGroups(r, "G", "1"); }, "POST",
     "user_groups"},
};

INSTANTIATE_TEST_SUITE_P(Writes, WriteNotRetriedTest, ::testing::ValuesIn(kWriteCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ClientTest, TransportFailuresAreCountedAcrossRequestsUntilAReply) {
    LogIn();
    Drop("DELETE", "users", 3); // the first deletion is dropped twice (libcurl's own resend), the second once
    // ErrorOf also checks that the call fails; its text is not needed.
    ErrorOf([&] { api.delUser(response, "12"); });
    EXPECT_EQ(api.ConsecutiveTransportFailures(), 1);
    ErrorOf([&] { api.delUser(response, "12"); });
    EXPECT_EQ(api.ConsecutiveTransportFailures(), 2);
    // A refusal is a reply: the server is there.
    api.delUser(response, "12");
    // User 12 does not exist in the simulator, so the deletion is refused, but it is answered, and
    // that is enough to clear the count.
    EXPECT_FALSE(response.ok);
    EXPECT_EQ(api.ConsecutiveTransportFailures(), 0);
}

// A server error is no answer for the count: a read answered 500 to each attempt reaches a limit
// of three, and nothing more is sent; a refusal or a 429 is an answer and starts the count again.
TEST_F(ClientTest, ServerErrorsCountAsFailuresInARow) {
    LogIn();
    FailEvery("POST", "v2/user_groups/search", 500);
    // The same number as the attempts of one read, so a single call reaches the limit.
    api.SetTransportFailureLimit(3);
    TUserGroups groups;
    EXPECT_EQ(ErrorOf([&] { api.getUserGroups(response, groups); }), "HTTPProtocolError:500");
    EXPECT_EQ(sim.Requests().size(), 3u);
    EXPECT_TRUE(api.TransportFailureLimitReached());
    EXPECT_EQ(api.LastTransportError(), "HTTP 500");
    // The server did send something, which sets this case apart from silence. The refusal to send
    // below therefore says "failed" and not "did not answer".
    EXPECT_TRUE(api.LastFailureAnswered());
    EXPECT_EQ(ErrorOf([&] { api.getUserGroups(response, groups); }),
              "Not sent: BioStar 2 failed the last 3 requests");
    // Still three, so the second call was turned away before anything went out.
    EXPECT_EQ(sim.Requests().size(), 3u);

    api.ResetTransportFailures();
    sim.ClearFaults();
    bs2sim::Fault busy;
    busy.method = "POST";
    busy.path = "v2/user_groups/search";
    busy.status = 502;
    busy.count = 1;
    sim.AddFault(busy);
    // The copy keeps method, path and count and changes the status, so the read meets a 502, then
    // a 429, then a normal reply: three attempts, the most a read gets.
    bs2sim::Fault limited = busy;
    limited.status = 429;
    sim.AddFault(limited);
    api.getUserGroups(response, groups);
    EXPECT_TRUE(response.ok);
    EXPECT_EQ(api.ConsecutiveTransportFailures(), 0);
}

// With a limit, the request that reaches it is not tried again and nothing more is sent until
// the count is reset; without one (the default) every request goes out.
TEST_F(ClientTest, ATransportFailureLimitStopsSendingUntilTheCountIsReset) {
    LogIn();
    Drop("GET", "users/*");
    api.SetTransportFailureLimit(2);
    TUser usr;
    const std::string first = ErrorOf([&] { api.getUser(response, usr, "1"); });
    EXPECT_FALSE(api.LastTransportError().empty());
    // The stored transport error is the same text that the caller saw inside the exception.
    EXPECT_NE(first.find(api.LastTransportError()), std::string::npos) << first;
    EXPECT_TRUE(api.TransportFailureLimitReached());
    EXPECT_EQ(retryWaits.size(), 1u) << "the second attempt reached the limit: no third";
    // Kept as a value and not written as a number, since the transport may send a dropped request
    // twice.
    const size_t sent = sim.Requests().size();
    TUserGroups groups;
    // The limit belongs to the client, not to the path: the group list has no fault, yet it is not
    // sent either.
    EXPECT_NE(ErrorOf([&] {
                  api.getUserGroups(response, groups);
              }).find("Not sent: BioStar 2 did not answer the last 2 requests"),
              std::string::npos);
    EXPECT_EQ(sim.Requests().size(), sent);

    api.ResetTransportFailures();
    // Goes through because the drop applies to the user read only. Its reply leaves the count at 0
    // for the sum below.
    api.getUserGroups(response, groups);
    EXPECT_TRUE(response.ok);
    // A limit of 0 means no limit.
    api.SetTransportFailureLimit(0);
    for (int i = 0; i < 2; ++i)
        ErrorOf([&] { api.getUser(response, usr, "1"); });
    // Two reads of three attempts each, with no reply in between to clear the count.
    EXPECT_EQ(api.ConsecutiveTransportFailures(), 6);
    EXPECT_FALSE(api.TransportFailureLimitReached());
}

// The client's own pause before a retry (up to 30 s) ends as soon as the stop flag is set, and the
// answer it had stands: no further attempt is sent. (A stop that comes while the reply is still
// on its way ends the request itself, at once.)
TEST_F(ClientTest, AStopRequestEndsTheRetryPauseAndNothingMoreIsSent) {
    LogIn();
    std::atomic<bool> stop{false};
    // The client is given the address and not a copy, so the flag has to stay alive for as long as
    // requests are made.
    api.SetStopFlag(&stop);
    // Replaces the recording function of the fixture, which returns at once and would leave no
    // pause to interrupt.
    api.SetRetryWait(nullptr); // the real pause
    bs2sim::Fault busy;
    busy.method = "POST";
    busy.path = "v2/user_groups/search";
    busy.status = 503;
    busy.headers.emplace_back("Retry-After", "30");
    sim.AddFault(busy);
    std::thread stopper([&] {
        // Waits until the simulator has logged the request, so the flag is not set before anything
        // was sent. The limit keeps the thread from hanging if no request arrives.
        testsupport::WaitUntil([&] { return !sim.Requests().empty(); }, 30s);
        stop.store(true);
    });
    TUserGroups groups;
    const std::string msg = ErrorOf([&] { api.getUserGroups(response, groups); });
    stopper.join();
    // The flag may be set while the reply is still on its way or during the pause, and the message
    // depends on which it is, so both are accepted.
    EXPECT_TRUE(msg == "HTTPProtocolError:503" || msg == "The request was given up: the program is stopping")
        << msg;
    EXPECT_EQ(sim.Requests().size(), 1u);

    // Set before a transport failure: the failure stands at once.
    sim.ClearFaults();
    sim.ClearRequests();
    Drop("GET", "users/*");
    TUser usr;
    // The flag is still set from the first half, so there is neither a pause nor a second attempt.
    EXPECT_FALSE(ErrorOf([&] { api.getUser(response, usr, "1"); }).empty());
    EXPECT_LE(sim.Requests().size(), 2u) << "one attempt (sent twice by the transport itself at most)";
}

TEST_F(ClientTest, RefusedConnectionIsATransportError) {
    // Port 1, where nothing listens: a stopped simulator's port may at once be another test's.
    std::string url = "http://127.0.0.1:1/api/";
    std::string msg = ErrorOf([&] { api.Login(response, url, "admin", "admin"); });
    // "Invalid Login" is kept for a server that answered and refused; a server that cannot be
    // reached must read differently.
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
    // The session is gone on the server too, not only forgotten by the client.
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

// An answer, even a refusal, ends the session for the client. After a 500 or a dropped connection
// the session may still be open on the server, so the client keeps its id and the logout can be
// tried again.
TEST_P(LogoutTest, TheSessionIsEmptiedOnlyWhenTheServerAnswered) {
    const auto &c = GetParam();
    LogIn();
    std::string session = api.bs_session_id;
    bs2sim::Fault f;
    f.path = "logout";
    f.status = c.status;
    // Unused in the "Dropped" row, where the connection closes before any reply.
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
    // Has to stand before the two paths: members are initialised in the order of their
    // declaration, and both paths are built from this folder.
    testsupport::TempDir dir;
    std::string cert = (dir.path() / "server.pem").string();
    std::string key = (dir.path() / "server.key").string();
    // Created in SetUp and not as a plain member, because its configuration names certificate
    // files that must be written first.
    std::unique_ptr<bs2sim::Bs2Sim> sim;
    TDM_BS2API api;
    TResponse response;

    void SetUp() override {
        // Skips the pauses without recording them, as no test here looks at them.
        api.SetRetryWait([](std::chrono::milliseconds) {});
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
    // The handshake fails before any HTTP is sent, so the credentials never reach the server.
    EXPECT_TRUE(sim->Requests().empty());
}

TEST_F(TlsTest, AServerCertificateOfItsOwnMakingIsTrustedThroughTheCaFile) {
    std::string port = std::to_string(sim->Port());
    // The certificate is signed with its own key, so the same file also serves as the authority to
    // check it against.
    api.SetCaFile(cert);
    // By the certificate's DNS name: with a CA file, Schannel's libcurl matches DNS names only.
    api.Login(response, true, "localhost", port, "admin", "admin");
    EXPECT_TRUE(response.ok);
    TUserGroups groups;
    // A second request shows that the CA file holds beyond the login.
    api.getUserGroups(response, groups);
    EXPECT_TRUE(response.ok);
    EXPECT_EQ(groups.userGroup.size(), 1u);
}

TEST_F(TlsTest, AMissingCaFileIsAnError) {
    api.SetCaFile((dir.path() / "absent.pem").string());
    std::string msg = ErrorOf(
        [&] { api.Login(response, true, "127.0.0.1", std::to_string(sim->Port()), "admin", "admin"); });
    // The message has to name the file, which tells a wrong setting apart from a server that
    // cannot be trusted.
    EXPECT_NE(msg.find("absent.pem"), std::string::npos) << msg;
}

TEST_F(TlsTest, TheCaFileIsReadOnceUntilItIsSetAgain) {
    namespace fs = std::filesystem;
    // A copy can be deleted while the simulator goes on using the original file.
    const std::string copy = (dir.path() / "copy.pem").string();
    fs::copy_file(cert, copy);
    api.SetCaFile(copy);
    api.Login(response, true, "localhost", std::to_string(sim->Port()), "admin", "admin");
    ASSERT_TRUE(response.ok);
    fs::remove(copy);
    TUserGroups groups;
    api.getUserGroups(response, groups); // the bundle read at the first request serves
    EXPECT_TRUE(response.ok);

    api.SetCaFile(copy); // set again: read again at the next request
    // The file is still absent, and setting the same path has thrown away the bundle kept from
    // before, so the request fails even though earlier ones worked.
    std::string msg = ErrorOf([&] { api.getUserGroups(response, groups); });
    EXPECT_NE(msg.find("copy.pem"), std::string::npos) << msg;
    fs::copy_file(cert, copy);
    api.getUserGroups(response, groups); // a failed read is not kept
    EXPECT_TRUE(response.ok);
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
    // Each mark is replaced by one space and not removed, so the length in bytes stays the same:
    // "J.R. O'Brien" has 12 before and after, with two spaces where ". " stood.
    EXPECT_EQ(out.size(), std::string(c.in).size());
}

// The accented row shows that bytes outside ASCII pass through untouched.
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

// Unlike the names, other characters are removed, not replaced: "ext. 12a" becomes "12". Only
// ASCII digits count, so of the two Arabic digits and the "3" in the last row only the "3" is
// left.
const TextCase kPhoneCases[] = {
    {"International", "+34 (93) 123-45-67", "+34931234567"},
    {"Empty", "", ""},
    {"Letters", "ext. 12a", "12"},
    {"NonAsciiDigits", "١٢3", "3"},
};

INSTANTIATE_TEST_SUITE_P(Phones, PhoneSanitizerTest, ::testing::ValuesIn(kPhoneCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
