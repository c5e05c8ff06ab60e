// The BioStar 2 simulator over real HTTP: sessions, the rules a real server enforces, reply
// shapes, faults, the control interface and state seeding.
#include "ReplyShapes.h"
#include "tools/bs2-sim/Bs2Sim.h"

#include "Generics/DateTime.h"
#include "Generics/HttpClient.h"
#include "Generics/Json.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace std::chrono_literals;

using Reply = shapes::HttpReply;

// GoogleTest builds this anew for each test, so state, faults and switches set on the simulator do
// not leak from one test to the next. The session is a plain member that Call reads at the moment
// of sending: a test acts as another client by assigning to it, and as one without a session by
// clearing it. The client is declared after the simulator and so is destroyed before it.
class SimHttpTest : public ::testing::Test {
protected:
    bs2sim::Bs2Sim sim;
    http::Client client;
    std::string session;

    void SetUp() override {
        sim.Start();
        client.SetStallTimeout(10s);
        // The session is still empty here, so the login goes out without a session header.
        auto r = Call("POST", "login", R"({"User":{"login_id":"admin","password":"admin"}})");
        ASSERT_EQ(r.status, 200);
        session = r.session;
        ASSERT_FALSE(session.empty());
    }

    std::string Root() const { return "http://127.0.0.1:" + std::to_string(sim.Port()); }

    // A null body sends none at all, while a pointer to an empty text sends an empty body with a
    // JSON content type; the server rules tell the two apart. The target starts at the root of the
    // host, which lets tests reach "/_sim/" as well as "/api/". No session is added, so the
    // headers given are the whole of what a test claims to be. The doc is null when the reply is
    // not JSON.
    Reply Raw(const std::string &method, const std::string &target, const std::string *body,
              const std::vector<http::Header> &headers) {
        http::Request req;
        req.method = method;
        req.url = Root() + target;
        req.headers = headers;
        if (body) {
            req.hasBody = true;
            req.body = *body;
            req.contentType = "application/json";
        }
        auto resp = client.Execute(req);
        Reply r;
        r.status = resp.status;
        r.body = resp.body;
        r.doc = json::Parse(resp.body);
        r.session = resp.GetHeader("bs-session-id");
        return r;
    }

    // A body passed with GET or DELETE is dropped, and other methods send theirs even when it is
    // empty: that is how the tests get "702" for an empty POST.
    Reply Call(const std::string &method, const std::string &path, const std::string &body = "") {
        std::vector<http::Header> headers;
        if (!session.empty())
            headers.push_back({"bs-session-id", session});
        return Raw(method, "/api/" + path, method == "GET" || method == "DELETE" ? nullptr : &body, headers);
    }

    // POST users; a user object without a start or an expiry member gets the usual ones, which a
    // server requires.
    Reply CreateUser(const std::string &userJson) {
        std::string user = userJson;
        // A text that is not a JSON object goes on untouched. HasMember is also true for a member
        // that is null, so "start_datetime":null is not filled in; the NoStart and NoExpiry cases
        // rely on this to reach the server without a date.
        if (auto doc = json::Parse(userJson); doc && doc->IsObject()) {
            for (const auto &[key, value] :
                 {std::pair<const char *, const char *>{"start_datetime", "2001-01-01T00:00:00.00Z"},
                  {"expiry_datetime", "2030-12-31T23:59:00.00Z"}})
                if (!doc->HasMember(key))
                    doc->AddMember(rapidjson::Value(key, doc->GetAllocator()),
                                   rapidjson::Value(value, doc->GetAllocator()), doc->GetAllocator());
            user = json::ToText(*doc);
        }
        return Call("POST", "users", R"({"User":)" + user + "}");
    }
};

// --- Sessions -----------------------------------------------------------------------------------

TEST_F(SimHttpTest, RequestsNeedAKnownLiveSession) {
    struct Case {
        const char *name;
        std::vector<http::Header> headers;
        long status;
        const char *code;
    };
    // Built inside the test because the session id exists only after SetUp has logged in.
    std::vector<Case> cases = {
        {"None", {}, 401, "10"},
        {"Empty", {{"bs-session-id", ""}}, 401, "10"},
        {"Unknown", {{"bs-session-id", "0123456789abcdef0123456789abcdef"}}, 401, "10"},
        {"Live", {{"bs-session-id", session}}, 200, "0"},
        {"CaseOfTheHeaderName", {{"BS-Session-Id", session}}, 200, "0"},
    };
    for (const auto &c : cases) {
        auto r = Raw("GET", "/api/user_groups", nullptr, c.headers);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.Code(), c.code) << c.name;
    }

    // A session that has expired is told apart from one that was never known: both are 401, but
    // with code "11" instead of "10".
    sim.ExpireSessions();
    auto r = Call("GET", "user_groups");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.Code(), "11");
}

// The second login is sent with the first session's header and still opens a session of its own,
// hence two. The logout ends the one in the member, which afterwards counts as unknown ("10") and
// not as expired ("11"); the other id goes on working.
TEST_F(SimHttpTest, LogoutEndsOnlyThatSession) {
    auto other = Call("POST", "login", R"({"User":{"login_id":"admin","password":"admin"}})").session;
    EXPECT_EQ(sim.SessionCount(), 2u);
    EXPECT_EQ(Call("POST", "logout").Code(), "0");
    EXPECT_EQ(Call("GET", "user_groups").Code(), "10");
    session = other;
    EXPECT_EQ(Call("GET", "user_groups").Code(), "0");
}

TEST_F(SimHttpTest, WrongLoginIs400Code101WithoutSession) {
    session.clear();
    // A wrong password, an unknown login and a password of the wrong type get the same answer: the
    // number 1 is treated as a failed login, not as a malformed body.
    for (const char *body : {R"({"User":{"login_id":"admin","password":"x"}})",
                             R"({"User":{"login_id":"root","password":"admin"}})",
                             R"({"User":{"login_id":"admin","password":1}})"}) {
        auto r = Call("POST", "login", body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.Code(), "101") << body;
        EXPECT_EQ(r.session, "") << body;
    }
    // The body is judged before the credentials: unparsable text is "700" and an empty one "702",
    // neither of them "101".
    auto r = Call("POST", "login", "{nonsense");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Code(), "700");
    EXPECT_EQ(Call("POST", "login", "").Code(), "702");
}

// Executes the request directly because Reply keeps no header but the session's, and this test
// needs Connection. BaseUrl() already ends in "/api/", unlike Root().
TEST_F(SimHttpTest, ARefusedLoginClosesTheConnection) {
    http::Request req;
    req.method = "POST";
    req.url = sim.BaseUrl() + "login";
    req.hasBody = true;
    req.body = R"({"User":{"login_id":"admin","password":"x"}})";
    req.contentType = "application/json";
    auto resp = client.Execute(req);
    EXPECT_EQ(resp.status, 400);
    EXPECT_EQ(resp.GetHeader("Connection"), "close");
}

TEST_F(SimHttpTest, PathsEndingInSlashAre400Code103) {
    // The last entry is the empty path, which requests "/api/" itself. "login/" shows that a known
    // route with a slash added is no longer that route, and "users/12/" that this holds below a
    // collection too.
    for (const char *path : {"users/", "user_groups/", "v2/users/search/", "login/", "users/12/", ""}) {
        for (const char *method : {"GET", "POST"}) {
            auto r = Call(method, path, "{}");
            EXPECT_EQ(r.status, 400) << method << " /api/" << path;
            EXPECT_EQ(r.Code(), "103") << method << " /api/" << path;
        }
    }
    // An unknown route is answered as a trailing slash is; a known path with another method is
    // "102", method not allowed.
    auto r = Call("GET", "no_such_thing");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Code(), "103");
    r = Call("PATCH", "users", "{}");
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.Code(), "102");
}

// --- Users: the rules of a real server -----------------------------------------------------------

struct UserRule {
    // Becomes the last part of the test's name, so it must be unique and made of letters, digits
    // and underscores.
    const char *name;
    // The user object alone; CreateUser puts it inside "User" and adds the dates it does not
    // mention.
    std::string user;
    long status;
    const char *code;
};

// Repeats the whole text n times, not bytes: 48 times "ñ" is 48 characters but 96 bytes in UTF-8.
// The cases Name48 and Name49 thus show that the limit on a name counts characters.
std::string Repeat(const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// The first base brings the started simulator and its session, the second the table row.
class UserRuleTest : public SimHttpTest, public ::testing::WithParamInterface<UserRule> {};

TEST_P(UserRuleTest, CreateFollowsTheServerRules) {
    const auto &c = GetParam();
    int g = sim.AddGroup("Known");
    // The cases below write 1002 into their JSON, so another id would make them test something
    // else; the test stops here in that event.
    ASSERT_EQ(g, 1002);
    bs2sim::SimUser existing;
    existing.userId = "1";
    sim.PutUser(existing);
    auto r = CreateUser(c.user);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Code(), c.code) << r.body;
    // User "1" is there beforehand for the duplicate case. An accepted user makes two, and a
    // refused one must leave just that first one behind.
    EXPECT_EQ(sim.Users().size(), c.status == 200 ? 2u : 1u);
}

// A case that gives one date is judged together with CreateUser's default for the other, so the
// dates are picked to break one rule at a time. StartBefore2001 runs from 2000-12-31T23:59:59 to
// the default 2030-12-31T23:59:00, 59 seconds short of 30 years, so it fails for its start alone.
// The two expiry limit cases start in 2010 to stay within 30 years of 2037. Exactly 30 years,
// 2005-03-01 to 2035-03-01, is accepted, and one second more is refused. Keep this in mind when
// changing the defaults.
const UserRule kUserRules[] = {
    {"Minimal", R"({"user_id":"2"})", 200, "0"},
    {"TypedGroupAndStrings", R"({"user_id":"2","user_group_id":{"id":1002},"disabled":"false"})", 200, "0"},
    {"GroupIdAsText", R"({"user_id":"2","user_group_id":{"id":"1002"}})", 200, "0"},
    {"UnknownGroup", R"({"user_id":"2","user_group_id":{"id":77}})", 400, "203"},
    {"GroupNotAnObject", R"({"user_id":"2","user_group_id":1002})", 400, "30"},
    {"DuplicateId", R"({"user_id":"1"})", 400, "202"},
    {"NoId", R"({"name":"x"})", 400, "30"},
    {"EmptyId", R"({"user_id":""})", 400, "30"},
    {"Name49", R"({"user_id":"2","name":")" + Repeat("ñ", 49) + R"("})", 400, "30"},
    {"Name48", R"({"user_id":"2","name":")" + Repeat("ñ", 48) + R"("})", 200, "0"},
    {"NameWithQuote", R"({"user_id":"2","name":"O'Brien"})", 400, "30"},
    {"StartBefore2001", R"({"user_id":"2","start_datetime":"2000-12-31T23:59:59.000Z"})", 400, "30"},
    {"StartAt2001", R"({"user_id":"2","start_datetime":"2001-01-01T00:00:00.000Z"})", 200, "0"},
    {"ExpiryAtLimit",
     R"({"user_id":"2","start_datetime":"2010-01-01T00:00:00Z","expiry_datetime":"2037-12-31T23:59:00.00Z"})",
     200, "0"},
    {"ExpiryPastLimit",
     R"({"user_id":"2","start_datetime":"2010-01-01T00:00:00Z","expiry_datetime":"2037-12-31T23:59:01Z"})",
     400, "30"},
    {"Thirty",
     R"({"user_id":"2","start_datetime":"2005-03-01T00:00:00Z","expiry_datetime":"2035-03-01T00:00:00Z"})",
     200, "0"},
    {"MoreThanThirty",
     R"({"user_id":"2","start_datetime":"2005-03-01T00:00:00Z","expiry_datetime":"2035-03-01T00:00:01Z"})",
     400, "30"},
    {"ExpiryBeforeStart",
     R"({"user_id":"2","start_datetime":"2020-01-02T00:00:00Z","expiry_datetime":"2020-01-01T00:00:00Z"})",
     400, "30"},
    {"DateNotADate", R"({"user_id":"2","expiry_datetime":"31/12/2030"})", 400, "30"},
    {"DisabledNotAFlag", R"({"user_id":"2","disabled":"maybe"})", 400, "30"},
    {"CardsWithoutId", R"({"user_id":"2","cards":[{"card_id":"9"}]})", 400, "30"},
    {"NullMembersAreAbsent", R"({"user_id":"2","name":null,"email":null})", 200, "0"},
    {"NoStart", R"({"user_id":"2","start_datetime":null})", 400, "30"},
    {"NoExpiry", R"({"user_id":"2","expiry_datetime":null})", 400, "30"},
};

// Names the tests after their rows, as in "Rules/UserRuleTest.CreateFollowsTheServerRules/Name49",
// where GoogleTest would otherwise number them.
INSTANTIATE_TEST_SUITE_P(Rules, UserRuleTest, ::testing::ValuesIn(kUserRules),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SimHttpTest, UnreadableUserBodiesGetTheDocumentedCodes) {
    // Sent with Call, since CreateUser would wrap these texts in a "User" object. There are three
    // grades: no body is "702", text that does not parse is "700", and JSON of the wrong shape is
    // "30". Member names are case-sensitive: "user" does not stand for "User".
    const std::pair<const char *, const char *> cases[] = {{"", "702"},
                                                           {"not json", "700"},
                                                           {"[]", "30"},
                                                           {R"({"user":{"user_id":"2"}})", "30"},
                                                           {R"({"User":"2"})", "30"}};
    for (const auto &[body, code] : cases) {
        auto r = Call("POST", "users", body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.Code(), code) << body;
    }
}

TEST_F(SimHttpTest, PutChangesOnlyTheMembersSent) {
    bs2sim::SimUser u;
    u.userId = "5";
    u.name = "Old";
    u.email = "old@x";
    u.phone = "1";
    u.start = dt::Make(2010, 1, 1);
    u.expiry = dt::Make(2030, 1, 1);
    sim.PutUser(u);

    auto r =
        Call("PUT", "users/5", R"({"User":{"name":"New","expiry_datetime":"2031-06-01T00:00:00.000Z"}})");
    EXPECT_EQ(r.Code(), "0") << r.body;
    auto s = sim.FindUser("5");
    EXPECT_EQ(s->name, "New");
    EXPECT_EQ(s->email, "old@x");
    EXPECT_EQ(s->phone, "1");
    EXPECT_EQ(s->start, dt::Make(2010, 1, 1));
    EXPECT_EQ(s->expiry, dt::Make(2031, 6, 1));

    // A refused change changes nothing, and the 30 years count from the stored start.
    r = Call("PUT", "users/5", R"({"User":{"name":"Newer","expiry_datetime":"2040-01-01T00:00:00Z"}})");
    EXPECT_EQ(r.Code(), "30");
    // This change is accepted, and the next check depends on it: it leaves 2037-01-01 as the
    // stored expiry.
    r = Call("PUT", "users/5", R"({"User":{"name":"Newer","expiry_datetime":"2037-01-01T00:00:00Z"}})");
    EXPECT_EQ(r.Code(), "0") << "within 30 years of 2010";
    // From 2006-12-31 to the stored 2037-01-01 is 30 years and a day. Against the earlier expiry,
    // 2031-06-01, the same start would be within the limit, so the order of these changes matters.
    r = Call("PUT", "users/5", R"({"User":{"start_datetime":"2006-12-31T00:00:00Z"}})");
    EXPECT_EQ(r.Code(), "30") << "the stored expiry would be more than 30 years after";
    EXPECT_EQ(sim.FindUser("5")->start, dt::Make(2010, 1, 1));

    // The id in the body, when sent, is the path's.
    EXPECT_EQ(Call("PUT", "users/5", R"({"User":{"user_id":"5","name":"Same"}})").Code(), "0");
    EXPECT_EQ(Call("PUT", "users/5", R"({"User":{"user_id":"6","name":"Other"}})").Code(), "30");
    EXPECT_EQ(sim.FindUser("5")->name, "Same");

    // An unknown user is status 400 with code "201", for a change as for a read, and not a 404.
    r = Call("PUT", "users/6", R"({"User":{"name":"x"}})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Code(), "201");
    r = Call("GET", "users/6");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Code(), "201");
}

TEST_F(SimHttpTest, DeleteTakesIdsSeparatedByPlus) {
    // The fourth id contains a plus itself, so the two readings of "a+b" in a query name different
    // users.
    for (const char *id : {"a", "b", "c", "a+b"}) {
        bs2sim::SimUser u;
        u.userId = id;
        sim.PutUser(u);
    }
    // An encoded plus belongs to the id and a bare one separates ids. "a%2Bb" therefore removes
    // the single user "a+b" and leaves three; the bare "a+b" further down removes two users.
    auto r = Call("DELETE", "users?id=a%2Bb");
    EXPECT_EQ(r.Code(), "0");
    EXPECT_EQ(sim.Users().size(), 3u);
    EXPECT_FALSE(sim.FindUser("a+b"));

    r = Call("DELETE", "users?id=a+zz");
    EXPECT_EQ(r.Code(), "201");
    EXPECT_EQ(sim.Users().size(), 3u) << "nothing is deleted when one id is unknown";

    r = Call("DELETE", "users?id=a+b");
    EXPECT_EQ(r.Code(), "0");
    ASSERT_EQ(sim.Users().size(), 1u);
    EXPECT_EQ(sim.Users()[0].userId, "c");

    // Without an id the request is refused, not taken as a request to delete everybody.
    EXPECT_EQ(Call("DELETE", "users").Code(), "30");
}

struct PartialDelete {
    // The value given to the simulator's "delete-partial" switch.
    const char *mode;
    long status;
    const char *code;
    size_t usersLeft; // of a, b and c after DELETE users?id=a+zz+b
};

TEST_F(SimHttpTest, DeleteWithAnUnknownIdDoesWhatDeletePartialSays) {
    // With "none" the unknown id zz refuses the whole request and all three users stay. With
    // "found" a and b go and the reply is a success. With "found-refused" a and b go as well, yet
    // the reply is the same 400 and "201" as for "none", so that code alone does not tell whether
    // users were deleted.
    for (const auto &c : {PartialDelete{"none", 400, "201", 3}, PartialDelete{"found", 200, "0", 1},
                          PartialDelete{"found-refused", 400, "201", 1}}) {
        SCOPED_TRACE(c.mode);
        // Puts back what the round before deleted. Putting the id c again replaces that user,
        // since the counts expect three users and not four.
        for (const char *id : {"a", "b", "c"}) {
            bs2sim::SimUser u;
            u.userId = id;
            sim.PutUser(u);
        }
        sim.SetSwitch("delete-partial", c.mode);
        auto r = Call("DELETE", "users?id=a+zz+b");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.Code(), c.code);
        EXPECT_EQ(sim.Users().size(), c.usersLeft);
        EXPECT_TRUE(sim.FindUser("c"));
    }
}

// PUT users/bulk: at most 100 rows, a result per row, "0", "1" or "8" for the whole.
TEST_F(SimHttpTest, BulkUpdateChangesEachRowAndAnswersPerRow) {
    int g = sim.AddGroup("G");
    for (const char *id : {"1", "2", "3"}) {
        bs2sim::SimUser u;
        u.userId = id;
        u.name = "old";
        sim.PutUser(u);
    }
    // Takes the inside of the rows array, so an empty text sends an empty collection.
    auto bulk = [&](const std::string &rows) {
        return Call("PUT", "users/bulk", R"({"UserCollection":{"rows":[)" + rows + "]}}");
    };
    // Flattens the per-row results into "id:code " pairs in reply order. A row sent without an id
    // shows as ":30 ", and a reply without rows gives an empty text.
    auto rowCodes = [](const Reply &r) {
        std::string out;
        const json::Value *rows = r.doc ? json::FindPath(*r.doc, "UserCollection.rows") : nullptr;
        if (rows && rows->IsArray())
            for (const auto &row : rows->GetArray())
                out += json::ValueText(row["user_id"]) + ":" + json::ValueText(row["ret_code"]) + " ";
        return out;
    };

    auto r = bulk(R"({"user_id":"1","name":"One"},{"user_id":"2","user_group_id":{"id":)" +
                  std::to_string(g) + R"(}})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Code(), "0");
    EXPECT_EQ(rowCodes(r), "1:0 2:0 ");
    EXPECT_EQ(sim.FindUser("1")->name, "One");
    EXPECT_EQ(sim.FindUser("2")->groupId, g);
    EXPECT_EQ(sim.FindUser("2")->name, "old") << "a member not sent stays";

    // Five rows, of which the first alone can be applied: an unknown user, a name with a quote, a
    // row without an id and an unknown group follow. The answers come in the order of the rows,
    // and a row that fails does not stop those after it. Code "1" says that some failed, while the
    // status stays 200.
    r = bulk(R"({"user_id":"3","name":"Three"},{"user_id":"9","name":"x"},{"user_id":"1","name":"O'B"},)"
             R"({"name":"no id"},{"user_id":"2","user_group_id":{"id":4242}})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Code(), "1");
    EXPECT_EQ(rowCodes(r), "3:0 9:201 1:30 :30 2:203 ");
    EXPECT_EQ(sim.FindUser("3")->name, "Three");
    EXPECT_EQ(sim.FindUser("1")->name, "One") << "a refused row changes nothing";
    EXPECT_FALSE(sim.FindUser("9"));

    // When no row succeeds the code is "8", still with status 200 at first. The switch changes the
    // status alone: the code and the per-row results arrive with the 404 too.
    r = bulk(R"({"user_id":"9"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Code(), "8");
    sim.SetSwitch("bulk-all-failed-status", "404");
    r = bulk(R"({"user_id":"9"})");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.Code(), "8");
    EXPECT_EQ(rowCodes(r), "9:201 ");

    // All 101 rows name the same user, so even one applied row would show as the name "n".
    std::string many;
    for (int i = 0; i < 101; ++i)
        many += std::string(i ? "," : "") + R"({"user_id":"1","name":"n"})";
    r = bulk(many);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Code(), "700");
    EXPECT_EQ(sim.FindUser("1")->name, "One") << "an oversized request changes nothing";
    // Cuts the last row off at the last ",{", which leaves exactly 100. Naming one user in many
    // rows is accepted, and user 1 is called "n" from here on.
    many = many.substr(0, many.rfind(",{"));
    EXPECT_EQ(bulk(many).Code(), "0") << "100 rows are accepted";
    EXPECT_EQ(bulk("").Code(), "30");
    EXPECT_EQ(Call("PUT", "users/bulk", "nope").Code(), "700");

    // A server older than the route: the unknown-route answer, nothing changed.
    sim.SetSwitch("bulk-route", "off");
    r = bulk(R"({"user_id":"1","name":"Late"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Code(), "103");
    sim.SetSwitch("unknown-route", "404");
    EXPECT_EQ(bulk(R"({"user_id":"1","name":"Late"})").status, 404);
    // The name is still the one the request with 100 rows gave; "Late" arrived neither with the
    // 400 nor with the 404.
    EXPECT_EQ(sim.FindUser("1")->name, "n");
}

// The paged reads: GET users with limit and offset, POST v2/users/search the same, with the
// total of the whole selection.
TEST_F(SimHttpTest, UserListsPageAndCountTheWholeSelection) {
    for (int i = 1; i <= 7; ++i) {
        bs2sim::SimUser u;
        u.userId = std::to_string(i);
        sim.PutUser(u);
    }
    // Gives "ids /total". The total is printed even when the page has no rows, and a missing total
    // leaves nothing after the slash, so the two faults look different in a failed comparison.
    auto page = [](const Reply &r) {
        std::string out;
        const json::Value *rows = r.doc ? json::FindPath(*r.doc, "UserCollection.rows") : nullptr;
        if (rows && rows->IsArray())
            for (const auto &row : rows->GetArray())
                out += json::ValueText(row["user_id"]) + " ";
        const json::Value *total = r.doc ? json::FindPath(*r.doc, "UserCollection.total") : nullptr;
        return out + "/" + (total ? json::ValueText(*total) : "");
    };
    EXPECT_EQ(page(Call("GET", "users?limit=3&offset=0&group_id=1")), "1 2 3 /7");
    EXPECT_EQ(page(Call("GET", "users?limit=3&offset=6&group_id=1")), "7 /7");
    // An offset at or past the end is an empty page, not an error, and the total still tells how
    // many users there are.
    EXPECT_EQ(page(Call("GET", "users?limit=3&offset=7&group_id=1")), "/7");
    auto search = [&](int offset) {
        return Call("POST", "v2/users/search",
                    R"({"limit":3,"offset":)" + std::to_string(offset) + R"(,"user_group_id":"1"})");
    };
    EXPECT_EQ(page(search(3)), "4 5 6 /7");
    // ValueText turns numbers and strings into the same text, so page() cannot see that the total
    // is typed here; it has to be checked on its own.
    EXPECT_TRUE(json::FindPath(*search(3).doc, "UserCollection.total")->IsInt());
    EXPECT_EQ(page(search(9)), "/7");
    EXPECT_EQ(Call("POST", "v2/users/search", "{}").Code(), "30") << "a search needs a parameter";
    // With this switch off the offset is ignored and the first page comes back for an offset of 3,
    // so a reader that trusts offsets would see users 1 to 3 again.
    sim.SetSwitch("users-search-offset", "off");
    EXPECT_EQ(page(search(3)), "1 2 3 /7");

    // The list then answers like an unknown route, status 400 and code "103".
    sim.SetSwitch("users-list", "off");
    auto refused = Call("GET", "users?limit=3&offset=0&group_id=1");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.Code(), "103");
}

// A list read page by page without a filter is sorted once; a user added, renamed or removed
// between two pages, or a new state, shows in the next page as it would have without that.
TEST_F(SimHttpTest, AnUnfilteredListFollowsEveryChangeBetweenItsPages) {
    for (int i = 1; i <= 5; ++i) {
        bs2sim::SimUser u;
        u.userId = std::to_string(i);
        // The names run against the ids, user 1 being "n5" and user 5 "n1", so a list sorted by
        // name cannot be mistaken for one sorted by id.
        u.name = "n" + std::to_string(6 - i);
        sim.PutUser(u);
    }
    auto page = [&](const std::string &query) {
        const Reply r = Call("GET", "users?" + query);
        std::string out;
        const json::Value *rows = r.doc ? json::FindPath(*r.doc, "UserCollection.rows") : nullptr;
        if (rows && rows->IsArray())
            for (const auto &row : rows->GetArray())
                out += json::ValueText(row["user_id"]) + " ";
        return out + "/" + json::ValueText(*json::FindPath(*r.doc, "UserCollection.total"));
    };
    EXPECT_EQ(page("limit=2&offset=0"), "1 2 /5");
    EXPECT_EQ(page("limit=2&offset=0&order_by=name:false"), "5 4 /5");
    // The new user sorts first by id, and having no name, first by name as well. It pushes the
    // others down by one: offset 2 now starts at user 2 where it would have started at 3.
    bs2sim::SimUser late;
    late.userId = "0";
    sim.PutUser(late);
    EXPECT_EQ(page("limit=2&offset=2"), "2 3 /6");
    // "a" sorts before the "n" names and after the empty one, so user 4 moves to second place,
    // behind user 0.
    EXPECT_EQ(Call("PUT", "users/4", R"({"User":{"name":"a"}})").Code(), "0");
    EXPECT_EQ(page("limit=2&offset=0&order_by=name:false"), "0 4 /6");
    // Users 0, 3, 4 and 5 remain, so the page at offset 2 holds 4 and 5.
    EXPECT_EQ(Call("DELETE", "users?id=1+2").Code(), "0");
    EXPECT_EQ(page("limit=2&offset=2"), "4 5 /4");
    // A seed replaces the whole state, so a sorted list kept from before it must not be served any
    // more.
    sim.Seed(R"({"users":[]})");
    EXPECT_EQ(page("limit=2&offset=0"), "/0");
}

// PUT users?id=a+b: the same members for each, and the ones that could not take them listed.
TEST_F(SimHttpTest, BatchEditChangesEveryUserListed) {
    for (const char *id : {"a", "b"}) {
        bs2sim::SimUser u;
        u.userId = id;
        sim.PutUser(u);
    }
    auto r = Call("PUT", "users?id=a+b", R"({"User":{"disabled":"true"}})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Code(), "0");
    // With nobody failed, "rows" is an empty string instead of an empty array, and the total is
    // text.
    EXPECT_EQ(json::ToText(r.At("FailedUserCollection")), R"({"total":"0","rows":""})");
    EXPECT_TRUE(sim.FindUser("a")->disabled);
    EXPECT_TRUE(sim.FindUser("b")->disabled);
    // An unknown id does not hold back the others here: a is renamed, zz is listed as failed, and
    // the whole is "1". If no user listed could be changed it is "8", as for the bulk update.
    r = Call("PUT", "users?id=a+zz", R"({"User":{"name":"A"}})");
    EXPECT_EQ(r.Code(), "1");
    EXPECT_EQ(json::ToText(r.At("FailedUserCollection")), R"({"total":"1","rows":[{"user_id":"zz"}]})");
    EXPECT_EQ(sim.FindUser("a")->name, "A");
    EXPECT_EQ(Call("PUT", "users?id=zz", R"({"User":{"name":"A"}})").Code(), "8");
    EXPECT_EQ(Call("PUT", "users", R"({"User":{"name":"A"}})").Code(), "30");
}

TEST_F(SimHttpTest, TheSessionMayComeAsACookie) {
    // Uses Raw, since Call would send the session header too and hide whether the cookie was read.
    // The session is the second pair in the header, so the cookies have to be split and not just
    // compared with the start of the text.
    auto r = Raw("GET", "/api/user_groups", nullptr, {{"Cookie", "theme=dark; bs-session-id=" + session}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Code(), "0");
    r = Raw("GET", "/api/user_groups", nullptr, {{"Cookie", "bs-session-id=0123"}});
    EXPECT_EQ(r.Code(), "10");
}

TEST_F(SimHttpTest, NextUserIdFollowsTheHighestNumericId) {
    // Compared as text "7" would be the highest and the answer 8; compared as numbers 12 wins and
    // the answer is 13. "x99" is not a number and takes no part.
    for (const char *id : {"7", "12", "x99"}) {
        bs2sim::SimUser u;
        u.userId = id;
        sim.PutUser(u);
    }
    auto r = Call("GET", "users/next_user_id");
    ASSERT_TRUE(r.doc);
    // Comparing the whole text also pins the order of the members and that the id is sent as a
    // string.
    EXPECT_EQ(json::ToText(*r.doc), R"({"User":{"user_id":"13"},"Response":{"code":"0"}})");
}

TEST_F(SimHttpTest, SessionsEndAfterTheirRequestsOrAtTheNextLogin) {
    // Two requests are answered and the third finds the session ended, with code "11" as after an
    // expiry.
    sim.SetSwitch("session-requests", "2");
    EXPECT_EQ(Call("GET", "user_groups").Code(), "0");
    EXPECT_EQ(Call("GET", "user_groups").Code(), "0");
    auto r = Call("GET", "user_groups");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.Code(), "11");
    // The session is the same ended one; this switch changes just the code it is answered with, so
    // "10" does not always mean an id that was never issued.
    sim.SetSwitch("session-end-code", "10");
    EXPECT_EQ(Call("GET", "user_groups").Code(), "10");

    // Puts the switches back so that the request limit does not interfere with the next rule.
    sim.SetSwitches({});
    sim.SetSwitch("one-session", "on");
    session = Call("POST", "login", R"({"User":{"login_id":"admin","password":"admin"}})").session;
    // The second login ends the first session, whose id then gets "10" like an unknown one. The
    // count of one shows that the session opened in SetUp is gone too.
    const std::string first = session;
    session = Call("POST", "login", R"({"User":{"login_id":"admin","password":"admin"}})").session;
    EXPECT_EQ(Call("GET", "user_groups").Code(), "0");
    session = first;
    r = Call("GET", "user_groups");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.Code(), "10");
    EXPECT_EQ(sim.SessionCount(), 1u);
}

// --- Reply shapes -------------------------------------------------------------------------------

// Every scalar below `v` is a JSON string.
bool AllScalarsAreStrings(const json::Value &v) {
    // Recursive: a number, a boolean or a null anywhere below makes the whole false, while an
    // empty object or array passes, having no scalars.
    if (v.IsObject()) {
        for (auto m = v.MemberBegin(); m != v.MemberEnd(); ++m)
            if (!AllScalarsAreStrings(m->value))
                return false;
        return true;
    }
    if (v.IsArray()) {
        for (const auto &e : v.GetArray())
            if (!AllScalarsAreStrings(e))
                return false;
        return true;
    }
    return v.IsString();
}

TEST_F(SimHttpTest, OlderEndpointsSendStringsAndV2SendsTypedValues) {
    int g = sim.AddGroup("G");
    bs2sim::SimUser u;
    u.userId = "12";
    u.groupId = g;
    u.cards = {"3"};
    u.start = dt::Make(2001, 1, 1);
    u.expiry = dt::Make(2030, 12, 31, 23, 59);
    sim.PutUser(u);

    // The first is a single user, the others are lists; in these replies even totals, ids, depths
    // and flags must be text.
    for (const char *path : {"users/12", "users?limit=0&group_id=1", "user_groups"}) {
        auto r = Call("GET", path);
        ASSERT_TRUE(r.doc) << path;
        EXPECT_TRUE(AllScalarsAreStrings(*r.doc)) << path << ": " << r.body;
    }
    auto one = Call("GET", "users/12");
    EXPECT_EQ(json::ValueText(*json::FindPath(*one.doc, "User.start_datetime")), "2001-01-01T00:00:00.00Z");
    EXPECT_EQ(json::ValueText(*json::FindPath(*one.doc, "User.expiry_datetime")), "2030-12-31T23:59:00.00Z");

    // The same user over the v2 search: the total and the group id are numbers and "disabled" is a
    // boolean. The expiry loses its fraction and its Z, "2030-12-31T23:59:00" against
    // "2030-12-31T23:59:00.00Z" above, so a date reader has to accept both forms.
    auto v2 = Call("POST", "v2/users/search", R"({"limit":0,"search_text":"","user_group_id":"1"})");
    ASSERT_TRUE(v2.doc);
    EXPECT_EQ(json::ToText((*v2.doc)["Response"]), R"({"code":"0"})");
    EXPECT_EQ(json::FindPath(*v2.doc, "UserCollection.total")->GetInt(), 1);
    const json::Value &row = (*v2.doc)["UserCollection"]["rows"][0];
    EXPECT_EQ(row["user_group_id"]["id"].GetInt(), g);
    EXPECT_TRUE(row["disabled"].IsBool());
    EXPECT_EQ(std::string(row["expiry_datetime"].GetString()), "2030-12-31T23:59:00");

    sim.SetSwitch("group-rows-parent", "off");
    auto groups = Call("POST", "v2/user_groups/search", "{}");
    ASSERT_TRUE(groups.doc);
    EXPECT_EQ(json::FindPath(*groups.doc, "UserGroupCollection.total")->GetInt(), 2);
    // The root is row 0 with depth 0, so the group just added is row 1 with depth 1.
    EXPECT_EQ((*groups.doc)["UserGroupCollection"]["rows"][1]["depth"].GetInt(), 1);
    EXPECT_FALSE((*groups.doc)["UserGroupCollection"]["rows"][1].HasMember("parent_id"))
        << "the documented rows name no parent";
    // This reply repeats the HTTP status inside its body, as a number.
    EXPECT_EQ((*groups.doc)["httpResponseStatus"].GetInt(), 200);
    EXPECT_EQ(Call("POST", "v2/user_groups/search", "x").Code(), "700");
}

TEST_F(SimHttpTest, LegacyListFiltersOrdersAndPages) {
    // AA lies below A while B stands beside it, so a filter by A must find the users of two groups
    // and one by AA those of a single group.
    int a = sim.AddGroup("A");
    int aa = sim.AddGroup("AA", a);
    int b = sim.AddGroup("B");
    struct U {
        const char *id;
        const char *name;
        int group;
    };
    for (const U &u : {U{"10", "Zoe", a}, U{"9", "Yan", aa}, U{"100", "Xia", b}, U{"x1", "Wim", 1}}) {
        bs2sim::SimUser s;
        s.userId = u.id;
        s.name = u.name;
        s.groupId = u.group;
        sim.PutUser(s);
    }
    // Gives "ids /total" for a query, where the total counts the users that pass the filter,
    // before limit and offset cut the page.
    auto ids = [&](const std::string &query) {
        auto r = Call("GET", "users?" + query);
        std::string out;
        const json::Value *rows = r.doc ? json::FindPath(*r.doc, "UserCollection.rows") : nullptr;
        if (rows && rows->IsArray())
            for (const auto &row : rows->GetArray())
                out += std::string(row["user_id"].GetString()) + " ";
        return out + "/" + (r.doc ? json::ValueText(*json::FindPath(*r.doc, "UserCollection.total")) : "");
    };
    // A limit of 0 means no limit. Numeric ids sort as numbers, 9 before 10 before 100, and the
    // one that is no number comes last.
    EXPECT_EQ(ids("limit=0"), "9 10 100 x1 /4");
    EXPECT_EQ(ids("group_id=" + std::to_string(a)), "9 10 /2") << "subgroups are included";
    EXPECT_EQ(ids("group_id=" + std::to_string(aa)), "9 /1");
    // The part after the colon asks for descending order: false gives Wim, Xia, Yan, Zoe, and true
    // turns the order of the ids around.
    EXPECT_EQ(ids("order_by=name:false"), "x1 100 9 10 /4");
    EXPECT_EQ(ids("order_by=user_id:true"), "x1 100 10 9 /4");
    EXPECT_EQ(ids("limit=2&offset=1"), "10 100 /4");
    EXPECT_EQ(ids("offset=9"), "/4");
    // Finds "Yan" from a small y, so the search ignores case.
    EXPECT_EQ(ids("search_text=y"), "9 /1");
    EXPECT_EQ(ids("group_id=5"), "/0") << "an unknown group lists nobody";
    EXPECT_EQ(Call("GET", "users?group_id=5").Code(), "0");
    // Bad values are refused with "30" and not replaced by a default, unlike the unknown group
    // above, which is a success with nobody in it.
    EXPECT_EQ(Call("GET", "users?limit=-1").Code(), "30");
    EXPECT_EQ(Call("GET", "users?order_by=email:false").Code(), "30");
}

struct EmptyRowsCase {
    const char *name;
    const char *mode;
    // The expected text of the whole "UserCollection" object.
    const char *collection;
};

// Not built on SimHttpTest, because the switch goes in through the configuration here, before the
// simulator exists, and that fixture starts one with its defaults.
class EmptyRowsTest : public ::testing::TestWithParam<EmptyRowsCase> {};

TEST_P(EmptyRowsTest, EmptyLegacyListShape) {
    bs2sim::Config c;
    c.switches.Set("empty-rows", GetParam().mode);
    bs2sim::Bs2Sim sim(c);
    sim.Start();
    http::Client client;
    // Filled by position: method, address, headers, whether there is a body, the body and its
    // content type. A field added to http::Request in between would shift these values.
    auto login = client.Execute({"POST",
                                 sim.BaseUrl() + "login",
                                 {},
                                 true,
                                 R"({"User":{"login_id":"admin","password":"admin"}})",
                                 "application/json"});
    auto r = client.Execute({"GET",
                             sim.BaseUrl() + "users?limit=0",
                             {{"bs-session-id", login.GetHeader("bs-session-id")}},
                             false,
                             "",
                             ""});
    auto doc = json::Parse(r.body);
    ASSERT_TRUE(doc);
    EXPECT_EQ(json::ToText((*doc)["UserCollection"]), GetParam().collection);
}

// The total is the text "0" in all four. What differs is "rows": an empty string, not there, null,
// or an empty array, so a client must read each of these as no users.
const EmptyRowsCase kEmptyRowsCases[] = {
    {"String", "string", R"({"total":"0","rows":""})"},
    {"Missing", "missing", R"({"total":"0"})"},
    {"Null", "null", R"({"total":"0","rows":null})"},
    {"Array", "array", R"({"total":"0","rows":[]})"},
};

INSTANTIATE_TEST_SUITE_P(Shapes, EmptyRowsTest, ::testing::ValuesIn(kEmptyRowsCases),
                         [](const auto &info) { return std::string(info.param.name); });

// --- User groups ----------------------------------------------------------------------------------

TEST_F(SimHttpTest, GroupsAreATreeWithParentChecks) {
    // The parent goes in without quotes, so it must be the digits of an id; the name goes in
    // unescaped and so must hold no quotes.
    auto create = [&](const std::string &name, const std::string &parent) {
        return Call("POST", "user_groups",
                    R"({"UserGroup":{"parent_id":{"id":)" + parent + R"(},"name":")" + name + R"("}})");
    };
    auto r = create("North", "1");
    ASSERT_EQ(r.Code(), "0") << r.body;
    // The id is taken from the reply to the creation and used as the parent of the second "North"
    // below.
    std::string north = json::ValueText((*r.doc)["UserGroupCollection"]["rows"][0]["id"]);
    EXPECT_EQ(create("North", "1").Code(), "205") << "same name below the same parent";
    EXPECT_EQ(create("North", north).Code(), "0") << "same name below another parent";
    EXPECT_EQ(create("Lost", "4242").Code(), "203");
    EXPECT_EQ(create("", "1").Code(), "30");
    EXPECT_EQ(create(std::string(49, 'g'), "1").Code(), "30");
    EXPECT_EQ(create(std::string(48, 'g'), "1").Code(), "0");
    EXPECT_EQ(Call("POST", "user_groups", R"({"UserGroup":{"name":"NoParent"}})").Code(), "30");
    EXPECT_EQ(Call("POST", "user_groups", R"({"name":"x"})").Code(), "30");
    EXPECT_EQ(Call("POST", "user_groups", R"(x)").Code(), "700");

    auto list = Call("GET", "user_groups");
    const json::Value &rows = (*list.doc)["UserGroupCollection"]["rows"];
    // The root, the two Norths and the name of 48 letters: the refused creations left nothing
    // behind. A child follows its parent directly, so the inner North is row 2, ahead of the later
    // group beside its parent.
    ASSERT_EQ(rows.Size(), 4u);
    EXPECT_EQ(std::string(rows[2]["name"].GetString()), "North");
    EXPECT_EQ(std::string(rows[2]["depth"].GetString()), "2");
    EXPECT_EQ(std::string(rows[2]["parent_id"]["id"].GetString()), north);
    EXPECT_FALSE(rows[0].HasMember("parent_id"));
    // Each row lists its direct children.
    EXPECT_EQ(json::ToText(rows[1]["user_groups"]),
              R"([{"id":")" + json::ValueText(rows[2]["id"]) + R"(","name":"North"}])");
    // A group without children leaves the member out; it does not send an empty array.
    EXPECT_FALSE(rows[2].HasMember("user_groups"));
}

TEST_F(SimHttpTest, GroupsNestAtMostEightLevels) {
    // The root counts as a level: with L1 to L7 below it there are eight, and L8 would be the
    // ninth.
    int parent = 1;
    for (int depth = 1; depth <= 7; ++depth)
        parent = sim.AddGroup("L" + std::to_string(depth), parent);
    auto r = Call("POST", "user_groups",
                  R"({"UserGroup":{"parent_id":{"id":)" + std::to_string(parent) + R"(},"name":"L8"}})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Code(), "30");
}

// --- Faults --------------------------------------------------------------------------------------

TEST_F(SimHttpTest, FaultsMatchMethodAndPathAndCountAfterSkipping) {
    // The first matching request passes, the next two fail, and then the fault is used up: 200,
    // 500, 500, 200.
    bs2sim::Fault f;
    f.method = "PUT";
    f.path = "users/*";
    f.skip = 1;
    f.count = 2;
    f.status = 500;
    f.code = "9";
    sim.AddFault(f);
    bs2sim::SimUser u;
    u.userId = "1";
    sim.PutUser(u);

    // Had this read used up the skipped request, the first PUT below would already fail; requests
    // that do not match leave the counters alone.
    EXPECT_EQ(Call("GET", "users/1").status, 200) << "other method";
    std::vector<long> statuses;
    for (int i = 0; i < 4; ++i)
        statuses.push_back(Call("PUT", "users/1", R"({"User":{"name":"n"}})").status);
    EXPECT_EQ(statuses, (std::vector<long>{200, 500, 500, 200}));
    EXPECT_EQ(Call("PUT", "users/1", R"({"User":{}})").Code(), "0");
}

TEST_F(SimHttpTest, FaultBeforeHandlingLeavesTheStateAndAfterHandlingChangesIt) {
    bs2sim::Fault before;
    before.path = "users";
    before.method = "POST";
    before.status = 503;
    before.count = 1;
    sim.AddFault(before);
    EXPECT_EQ(CreateUser(R"({"user_id":"1"})").status, 503);
    EXPECT_FALSE(sim.FindUser("1"));

    // The copy has its own count of one, and the first fault is spent by now, so the second
    // creation meets only this one. The reply is the same 503, yet the user exists afterwards: a
    // client cannot tell from the status whether its request took effect.
    bs2sim::Fault after = before;
    after.afterHandling = true;
    sim.AddFault(after);
    EXPECT_EQ(CreateUser(R"({"user_id":"1"})").status, 503);
    EXPECT_TRUE(sim.FindUser("1"));
}

TEST_F(SimHttpTest, MalformedAfterHandlingCutsTheRealReply) {
    bs2sim::Fault f;
    f.path = "user_groups";
    f.malformed = true;
    f.afterHandling = true;
    f.count = 1;
    sim.AddFault(f);
    // The fault cuts the reply to half its bytes, rounded down, which leaves text that does not
    // parse. The second read gives the full reply to compare with; it must come after the single
    // faulty one, and nothing may change the groups in between.
    auto full = Call("GET", "user_groups");
    EXPECT_FALSE(full.doc);
    auto good = Call("GET", "user_groups");
    ASSERT_TRUE(good.doc);
    EXPECT_EQ(full.body, good.body.substr(0, good.body.size() / 2));
}

TEST_F(SimHttpTest, DroppedConnectionGivesNoReply) {
    http::Client fresh; // a new connection: libcurl does not retry it
    bs2sim::Fault f;
    f.path = "user_groups";
    f.drop = true;
    sim.AddFault(f);
    http::Request req{"GET", sim.BaseUrl() + "user_groups", {{"bs-session-id", session}}, false, "", ""};
    EXPECT_THROW(fresh.Execute(req), std::exception);
}

TEST_F(SimHttpTest, EveryApiRequestIsLogged) {
    // Removes the login made in SetUp, so that the log holds the one request under test.
    sim.ClearRequests();
    Call("PUT", "users/a%2Fb?x=1", R"({"User":{}})");
    Raw("GET", "/_sim/requests", nullptr, {}); // control requests are not logged
    auto log = sim.Requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "PUT");
    // The path is logged as it was sent, with "%2F" still encoded, and without the query, which is
    // kept apart. Encoding therefore stays visible to tests that look at a client's requests.
    EXPECT_EQ(log[0].path, "/api/users/a%2Fb");
    EXPECT_EQ(log[0].query, "x=1");
    EXPECT_EQ(log[0].body, R"({"User":{}})");
    EXPECT_EQ(log[0].Header("bs-session-id"), session);
    EXPECT_EQ(log[0].Header("content-type"), "application/json");
}

// --- Control interface and state ------------------------------------------------------------------

TEST_F(SimHttpTest, ControlInterfaceSeedsDumpsFaultsAndLogs) {
    const std::string state =
        R"({"admin":{"login_id":"boss","password":"s3cret"},"user_groups":[{"id":1,"name":"All Users"},)"
        R"({"id":1500,"name":"Acme","parent_id":1}],"users":[{"user_id":"77","name":"Seeded","user_group_id":1500,)"
        R"("expiry_datetime":"2029-01-01T00:00:00.000Z","cards":["4"]}]})";
    // The control paths lie outside "/api/" and are taken without a session, as the empty header
    // list shows.
    auto r = Raw("PUT", "/_sim/state", &state, {});
    ASSERT_EQ(r.status, 200) << r.body;
    auto u = sim.FindUser("77");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->groupId, 1500);
    EXPECT_EQ(u->expiry, dt::Make(2029, 1, 1));
    EXPECT_EQ(u->cards, std::vector<std::string>{"4"});
    // The session opened before the seed still works, so replacing the state does not log anyone
    // out. The new group gets 1501, one above the highest id seeded.
    EXPECT_EQ(Call("POST", "user_groups", R"({"UserGroup":{"parent_id":{"id":1},"name":"Next"}})").Code(),
              "0");
    EXPECT_EQ(sim.FindGroupByName("Next")->id, 1501);

    // The seeded login replaces the usual one for new sessions.
    session.clear();
    EXPECT_EQ(Call("POST", "login", R"({"User":{"login_id":"boss","password":"s3cret"}})").Code(), "0");

    auto dump = Raw("GET", "/_sim/state", nullptr, {});
    ASSERT_TRUE(dump.doc);
    EXPECT_EQ(json::ValueText(*json::FindPath(*dump.doc, "admin.login_id")), "boss");
    EXPECT_EQ((*dump.doc)["users"].Size(), 1u);
    // The two seeded groups and "Next", created since: the dump shows the present state, not the
    // seed.
    EXPECT_EQ((*dump.doc)["user_groups"].Size(), 3u);

    const std::string bad = R"({"users":[{"user_id":"1","user_group_id":999}]})";
    r = Raw("PUT", "/_sim/state", &bad, {});
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(sim.FindUser("77")) << "a refused seed changes nothing";

    // The first fault is used up by one read of the groups; the second would drop any read of a
    // single user until the faults are deleted.
    const std::string faults =
        R"([{"path":"user_groups","status":502,"count":1},{"path":"users/*","drop":true}])";
    r = Raw("POST", "/_sim/faults", &faults, {});
    ASSERT_EQ(r.status, 200) << r.body;
    auto listed = Raw("GET", "/_sim/faults", nullptr, {});
    ASSERT_TRUE(listed.doc);
    EXPECT_EQ(listed.doc->Size(), 2u);
    session = Call("POST", "login", R"({"User":{"login_id":"boss","password":"s3cret"}})").session;
    EXPECT_EQ(Call("GET", "user_groups").status, 502);
    EXPECT_EQ(Raw("DELETE", "/_sim/faults", nullptr, {}).status, 200);
    // Reaches the simulator because the faults were deleted just before; otherwise its connection
    // would be dropped. It must also be the last "/api/" request before the log is read, since the
    // path of the last entry is checked.
    EXPECT_EQ(Call("GET", "users/77").status, 200);

    auto log = Raw("GET", "/_sim/requests", nullptr, {});
    ASSERT_TRUE(log.doc && log.doc->IsArray());
    EXPECT_EQ(log.doc->Size(), sim.Requests().size());
    const json::Value &last = (*log.doc)[log.doc->Size() - 1];
    EXPECT_EQ(std::string(last["path"].GetString()), "/api/users/77");
    EXPECT_EQ(Raw("DELETE", "/_sim/requests", nullptr, {}).status, 200);
    EXPECT_TRUE(sim.Requests().empty());

    EXPECT_EQ(Raw("POST", "/_sim/sessions/expire", &faults, {}).status, 200);
    EXPECT_EQ(Call("GET", "users/77").Code(), "11");
}

// Neither simulator is started: seeding, dumping and lookups work without the HTTP side. The
// accents and quotes in the names test the escaping, and the start with all its parts set would
// show a loss of precision.
TEST(SimState, DumpAndSeedRoundTrip) {
    bs2sim::Bs2Sim a;
    int g = a.AddGroup("Ñandú \"quoted\"");
    a.AddGroup("Child", g);
    bs2sim::SimUser u;
    u.userId = "12345678Z";
    u.name = "Íñigo";
    u.email = "i@x";
    u.phone = "+34";
    u.groupId = g;
    u.disabled = true;
    u.start = dt::Make(2002, 2, 2, 2, 2, 2, 2);
    u.expiry = dt::Make(2030, 12, 31, 23, 59);
    u.cards = {"1", "2"};
    u.photo = "AAAA";
    a.PutUser(u);

    bs2sim::Bs2Sim b;
    b.Seed(a.Dump());
    EXPECT_EQ(b.Dump(), a.Dump());
    // Two equal dumps would not reveal a member that Dump leaves out on both sides, so some are
    // also compared with what was put in.
    auto back = b.FindUser("12345678Z");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->start, u.start);
    EXPECT_TRUE(back->disabled);
    EXPECT_EQ(back->photo, "AAAA");
    // The root, which a new simulator already has, and the two groups added.
    EXPECT_EQ(b.Groups().size(), 3u);
}

TEST(SimState, SeedRefusesBrokenStates) {
    bs2sim::Bs2Sim sim;
    // Going by their texts: no JSON, no object, a user without an id, a parent that is not in the
    // state, an unreadable date and an unknown value for a setting. One simulator takes them all,
    // so the checks after the loop show that none left a part of itself behind: no users, and just
    // the root group.
    for (const char *state :
         {"", "[]", R"({"users":[{"name":"no id"}]})",
          R"({"user_groups":[{"id":5,"name":"x","parent_id":6}]})",
          R"({"users":[{"user_id":"1","start_datetime":"yesterday"}]})", R"({"empty_rows":"sometimes"})"}) {
        EXPECT_THROW(sim.Seed(state), std::exception) << state;
    }
    EXPECT_TRUE(sim.Users().empty());
    EXPECT_EQ(sim.Groups().size(), 1u);
}

} // namespace
