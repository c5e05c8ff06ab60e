// The BioStar 2 simulator over real HTTP: sessions, the rules a real server enforces, reply
// shapes, faults, the control interface and state seeding.
#include "tools/bs2-sim/Bs2Sim.h"

#include "Generics/DateTime.h"
#include "Generics/HttpClient.h"
#include "Generics/Json.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace std::chrono_literals;

struct Reply {
    long status = 0;
    std::string body;
    json::DocumentPtr doc;
    std::string session;
    std::string Code() const {
        const json::Value *c = doc ? json::FindPath(*doc, "Response.code") : nullptr;
        return c ? json::ValueText(*c) : "<none>";
    }
};

class SimHttpTest : public ::testing::Test {
protected:
    bs2sim::Bs2Sim sim;
    http::Client client;
    std::string session;

    void SetUp() override {
        sim.Start();
        client.SetStallTimeout(10s);
        auto r = Call("POST", "login", R"({"User":{"login_id":"admin","password":"admin"}})");
        ASSERT_EQ(r.status, 200);
        session = r.session;
        ASSERT_FALSE(session.empty());
    }

    std::string Root() const { return "http://127.0.0.1:" + std::to_string(sim.Port()); }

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

    Reply Call(const std::string &method, const std::string &path, const std::string &body = "") {
        std::vector<http::Header> headers;
        if (!session.empty())
            headers.push_back({"bs-session-id", session});
        return Raw(method, "/api/" + path, method == "GET" || method == "DELETE" ? nullptr : &body, headers);
    }

    Reply CreateUser(const std::string &userJson) {
        return Call("POST", "users", R"({"User":)" + userJson + "}");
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

    sim.ExpireSessions();
    auto r = Call("GET", "user_groups");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.Code(), "11");
}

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
    for (const char *body : {R"({"User":{"login_id":"admin","password":"x"}})",
                             R"({"User":{"login_id":"root","password":"admin"}})",
                             R"({"User":{"login_id":"admin","password":1}})"}) {
        auto r = Call("POST", "login", body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.Code(), "101") << body;
        EXPECT_EQ(r.session, "") << body;
    }
    auto r = Call("POST", "login", "{nonsense");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Code(), "100");
}

TEST_F(SimHttpTest, LoginReplyIsStringTypedAndRepeatsAKey) {
    session.clear();
    auto r = Call("POST", "login", R"({"User":{"login_id":"admin","password":"admin"}})");
    ASSERT_TRUE(r.doc);
    const json::Value &user = (*r.doc)["User"];
    int userIds = 0;
    for (auto m = user.MemberBegin(); m != user.MemberEnd(); ++m)
        userIds += std::string(m->name.GetString()) == "user_id";
    EXPECT_EQ(userIds, 2);
    EXPECT_TRUE(json::FindPath(*r.doc, "User.user_group_id.id")->IsString());
}

TEST_F(SimHttpTest, PathsEndingInSlashAre400Code103) {
    for (const char *path : {"users/", "user_groups/", "v2/users/search/", "login/", "users/12/", ""}) {
        for (const char *method : {"GET", "POST"}) {
            auto r = Call(method, path, "{}");
            EXPECT_EQ(r.status, 400) << method << " /api/" << path;
            EXPECT_EQ(r.Code(), "103") << method << " /api/" << path;
        }
    }
    auto r = Call("GET", "no_such_thing");
    EXPECT_EQ(r.status, 404);
    r = Call("PATCH", "users", "{}");
    EXPECT_EQ(r.status, 405);
}

// --- Users: the rules of a real server -----------------------------------------------------------

struct UserRule {
    const char *name;
    std::string user;
    long status;
    const char *code;
};

std::string Repeat(const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

class UserRuleTest : public SimHttpTest, public ::testing::WithParamInterface<UserRule> {};

TEST_P(UserRuleTest, CreateFollowsTheServerRules) {
    const auto &c = GetParam();
    int g = sim.AddGroup("Known");
    ASSERT_EQ(g, 1002);
    bs2sim::SimUser existing;
    existing.userId = "1";
    sim.PutUser(existing);
    auto r = CreateUser(c.user);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Code(), c.code) << r.body;
    EXPECT_EQ(sim.Users().size(), c.status == 200 ? 2u : 1u);
}

const UserRule kUserRules[] = {
    {"Minimal", R"({"user_id":"2"})", 200, "0"},
    {"TypedGroupAndStrings", R"({"user_id":"2","user_group_id":{"id":1002},"disabled":"false"})", 200, "0"},
    {"GroupIdAsText", R"({"user_id":"2","user_group_id":{"id":"1002"}})", 200, "0"},
    {"UnknownGroup", R"({"user_id":"2","user_group_id":{"id":77}})", 400, "203"},
    {"GroupNotAnObject", R"({"user_id":"2","user_group_id":1002})", 400, "204"},
    {"DuplicateId", R"({"user_id":"1"})", 400, "202"},
    {"NoId", R"({"name":"x"})", 400, "204"},
    {"EmptyId", R"({"user_id":""})", 400, "204"},
    {"Name49", R"({"user_id":"2","name":")" + Repeat("ñ", 49) + R"("})", 400, "204"},
    {"Name48", R"({"user_id":"2","name":")" + Repeat("ñ", 48) + R"("})", 200, "0"},
    {"NameWithQuote", R"({"user_id":"2","name":"O'Brien"})", 400, "204"},
    {"StartBefore2001", R"({"user_id":"2","start_datetime":"2000-12-31T23:59:59.000Z"})", 400, "204"},
    {"StartAt2001", R"({"user_id":"2","start_datetime":"2001-01-01T00:00:00.000Z"})", 200, "0"},
    {"ExpiryAtLimit",
     R"({"user_id":"2","start_datetime":"2010-01-01T00:00:00Z","expiry_datetime":"2037-12-31T23:59:00.00Z"})",
     200, "0"},
    {"ExpiryPastLimit",
     R"({"user_id":"2","start_datetime":"2010-01-01T00:00:00Z","expiry_datetime":"2037-12-31T23:59:01Z"})",
     400, "204"},
    {"Thirty",
     R"({"user_id":"2","start_datetime":"2005-03-01T00:00:00Z","expiry_datetime":"2035-03-01T00:00:00Z"})",
     200, "0"},
    {"MoreThanThirty",
     R"({"user_id":"2","start_datetime":"2005-03-01T00:00:00Z","expiry_datetime":"2035-03-01T00:00:01Z"})",
     400, "204"},
    {"ExpiryBeforeStart",
     R"({"user_id":"2","start_datetime":"2020-01-02T00:00:00Z","expiry_datetime":"2020-01-01T00:00:00Z"})",
     400, "204"},
    {"DateNotADate", R"({"user_id":"2","expiry_datetime":"31/12/2030"})", 400, "204"},
    {"DisabledNotAFlag", R"({"user_id":"2","disabled":"maybe"})", 400, "204"},
    {"CardsWithoutId", R"({"user_id":"2","cards":[{"card_id":"9"}]})", 400, "204"},
    {"NullMembersAreAbsent", R"({"user_id":"2","name":null,"expiry_datetime":null})", 200, "0"},
};

INSTANTIATE_TEST_SUITE_P(Rules, UserRuleTest, ::testing::ValuesIn(kUserRules),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SimHttpTest, UnreadableUserBodiesAre400Code100) {
    for (const char *body : {"", "not json", "[]", R"({"user":{"user_id":"2"}})", R"({"User":"2"})"}) {
        auto r = Call("POST", "users", body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.Code(), "100") << body;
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
    EXPECT_EQ(r.Code(), "204");
    r = Call("PUT", "users/5", R"({"User":{"name":"Newer","expiry_datetime":"2037-01-01T00:00:00Z"}})");
    EXPECT_EQ(r.Code(), "0") << "within 30 years of 2010";
    r = Call("PUT", "users/5", R"({"User":{"start_datetime":"2006-12-31T00:00:00Z"}})");
    EXPECT_EQ(r.Code(), "204") << "the stored expiry would be more than 30 years after";
    EXPECT_EQ(sim.FindUser("5")->start, dt::Make(2010, 1, 1));

    r = Call("PUT", "users/6", R"({"User":{"name":"x"}})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Code(), "201");
    r = Call("GET", "users/6");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Code(), "201");
}

// The bulk update: each row decides its user, the aggregate code the request's.
TEST_F(SimHttpTest, BulkUpdateAnswersEachRow) {
    for (const char *id : {"1300", "1301"}) {
        bs2sim::SimUser u;
        u.userId = id;
        u.name = "Old";
        sim.PutUser(u);
    }
    auto r = Call(
        "PUT", "users/bulk",
        R"({"UserCollection":{"rows":[{"user_id":"1300","name":"New"},{"user_id":"1301","name":"Bad'Name"},)"
        R"({"user_id":"1302","name":"X"}]}})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Code(), "1") << r.body;
    EXPECT_EQ(
        r.body.substr(0, r.body.find(",\"Response\"")),
        R"({"UserCollection":{"rows":[{"user_id":"1300","ret_code":"0"},{"user_id":"1301","ret_code":"204"},)"
        R"({"user_id":"1302","ret_code":"201"}]})");
    EXPECT_EQ(sim.FindUser("1300")->name, "New");
    EXPECT_EQ(sim.FindUser("1301")->name, "Old");
    r = Call("PUT", "users/bulk", R"({"UserCollection":{"rows":[{"user_id":"1302","name":"X"}]}})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Code(), "8");
    r = Call("PUT", "users/bulk", R"({"UserCollection":{"rows":[{"user_id":"1300","name":"Y"}]}})");
    EXPECT_EQ(r.Code(), "0");
    std::string many = R"({"UserCollection":{"rows":[)";
    for (int i = 0; i < 101; ++i)
        many += std::string(i ? "," : "") + R"({"user_id":"1300"})";
    r = Call("PUT", "users/bulk", many + "]}}");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Code(), "700");
}

// The switches of an older server: no bulk route, no users list (both the unknown-route answer);
// and the vendor's status for a bulk update whose every row failed.
TEST(SimSwitches, OlderServersAndTheOtherAllFailedStatus) {
    bs2sim::Config config;
    config.bulkUsers = false;
    config.refuseUserList = true;
    bs2sim::Bs2Sim old(config);
    old.Start();
    bs2sim::SimRequest login{"POST", "/api/login", {}, R"({"User":{"login_id":"admin","password":"admin"}})"};
    const bs2sim::SimReply in = old.Dispatch(login);
    std::string session;
    for (const auto &[k, v] : in.headers)
        if (k == "bs-session-id")
            session = v;
    const bs2sim::HeaderList headers{{"bs-session-id", session}};
    bs2sim::SimReply r =
        old.Dispatch({"PUT", "/api/users/bulk", headers, R"({"UserCollection":{"rows":[]}})"});
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find(R"("code":"103")"), std::string::npos) << r.body;
    r = old.Dispatch({"GET", "/api/users?limit=10&offset=0", headers, ""});
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find(R"("code":"103")"), std::string::npos) << r.body;

    bs2sim::Config vendor;
    vendor.bulkAllFailedStatus = 404;
    bs2sim::Bs2Sim sim(vendor);
    sim.Start();
    const bs2sim::SimReply in2 = sim.Dispatch(login);
    for (const auto &[k, v] : in2.headers)
        if (k == "bs-session-id")
            session = v;
    r = sim.Dispatch({"PUT",
                      "/api/users/bulk",
                      {{"bs-session-id", session}},
                      R"({"UserCollection":{"rows":[{"user_id":"77","name":"X"}]}})"});
    EXPECT_EQ(r.status, 404);
    EXPECT_NE(r.body.find(R"("code":"8")"), std::string::npos) << r.body;
}

TEST_F(SimHttpTest, DeleteTakesIdsSeparatedByPlus) {
    for (const char *id : {"a", "b", "c", "a+b"}) {
        bs2sim::SimUser u;
        u.userId = id;
        sim.PutUser(u);
    }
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

    EXPECT_EQ(Call("DELETE", "users").Code(), "104");
}

// --- Reply shapes -------------------------------------------------------------------------------

// Every scalar below `v` is a JSON string.
bool AllScalarsAreStrings(const json::Value &v) {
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

    for (const char *path : {"users/12", "users?limit=0&group_id=1", "user_groups"}) {
        auto r = Call("GET", path);
        ASSERT_TRUE(r.doc) << path;
        EXPECT_TRUE(AllScalarsAreStrings(*r.doc)) << path << ": " << r.body;
    }
    auto one = Call("GET", "users/12");
    EXPECT_EQ(json::ValueText(*json::FindPath(*one.doc, "User.start_datetime")), "2001-01-01T00:00:00.00Z");
    EXPECT_EQ(json::ValueText(*json::FindPath(*one.doc, "User.expiry_datetime")), "2030-12-31T23:59:00.00Z");

    auto v2 = Call("POST", "v2/users/search", R"({"limit":0,"search_text":"","user_group_id":"1"})");
    ASSERT_TRUE(v2.doc);
    EXPECT_EQ(std::string(v2.doc->MemberBegin()->name.GetString()), "Response");
    EXPECT_EQ((*v2.doc)["httpResponseStatus"].GetInt(), 200);
    EXPECT_EQ(json::FindPath(*v2.doc, "UserCollection.total")->GetInt(), 1);
    const json::Value &row = (*v2.doc)["UserCollection"]["rows"][0];
    EXPECT_EQ(row["user_group_id"]["id"].GetInt(), g);
    EXPECT_TRUE(row["disabled"].IsBool());
    EXPECT_EQ(std::string(row["expiry_datetime"].GetString()), "2030-12-31T23:59:00");

    auto groups = Call("POST", "v2/user_groups/search", "{}");
    ASSERT_TRUE(groups.doc);
    EXPECT_EQ(json::FindPath(*groups.doc, "UserGroupCollection.total")->GetInt(), 2);
    EXPECT_EQ((*groups.doc)["UserGroupCollection"]["rows"][1]["depth"].GetInt(), 1);
    EXPECT_EQ(Call("POST", "v2/user_groups/search", "x").Code(), "100");
}

TEST_F(SimHttpTest, LegacyListFiltersOrdersAndPages) {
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
    auto ids = [&](const std::string &query) {
        auto r = Call("GET", "users?" + query);
        std::string out;
        const json::Value *rows = r.doc ? json::FindPath(*r.doc, "UserCollection.rows") : nullptr;
        if (rows && rows->IsArray())
            for (const auto &row : rows->GetArray())
                out += std::string(row["user_id"].GetString()) + " ";
        return out + "/" + (r.doc ? json::ValueText(*json::FindPath(*r.doc, "UserCollection.total")) : "");
    };
    EXPECT_EQ(ids("limit=0"), "9 10 100 x1 /4");
    EXPECT_EQ(ids("group_id=" + std::to_string(a)), "9 10 /2") << "subgroups are included";
    EXPECT_EQ(ids("group_id=" + std::to_string(aa)), "9 /1");
    EXPECT_EQ(ids("order_by=name:false"), "x1 100 9 10 /4");
    EXPECT_EQ(ids("order_by=user_id:true"), "x1 100 10 9 /4");
    EXPECT_EQ(ids("limit=2&offset=1"), "10 100 /4");
    EXPECT_EQ(ids("offset=9"), "/4");
    EXPECT_EQ(ids("search_text=y"), "9 /1");
    EXPECT_EQ(Call("GET", "users?limit=-1").Code(), "104");
    EXPECT_EQ(Call("GET", "users?order_by=email:false").Code(), "104");
    EXPECT_EQ(Call("GET", "users?group_id=5").Code(), "203");
}

struct EmptyRowsCase {
    const char *name;
    bs2sim::EmptyRows mode;
    const char *collection;
};

class EmptyRowsTest : public ::testing::TestWithParam<EmptyRowsCase> {};

TEST_P(EmptyRowsTest, EmptyLegacyListShape) {
    bs2sim::Config c;
    c.emptyRows = GetParam().mode;
    bs2sim::Bs2Sim sim(c);
    sim.Start();
    http::Client client;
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

const EmptyRowsCase kEmptyRowsCases[] = {
    {"String", bs2sim::EmptyRows::String, R"({"rows":"","total":"0"})"},
    {"Missing", bs2sim::EmptyRows::Missing, R"({"total":"0"})"},
    {"Array", bs2sim::EmptyRows::Array, R"({"rows":[],"total":"0"})"},
};

INSTANTIATE_TEST_SUITE_P(Shapes, EmptyRowsTest, ::testing::ValuesIn(kEmptyRowsCases),
                         [](const auto &info) { return std::string(info.param.name); });

// --- User groups ----------------------------------------------------------------------------------

TEST_F(SimHttpTest, GroupsAreATreeWithParentChecks) {
    auto create = [&](const std::string &name, const std::string &parent) {
        return Call("POST", "user_groups",
                    R"({"UserGroup":{"parent_id":{"id":)" + parent + R"(},"name":")" + name + R"("}})");
    };
    auto r = create("North", "1");
    ASSERT_EQ(r.Code(), "0") << r.body;
    std::string north = json::ValueText(*json::FindPath(*r.doc, "UserGroup.id"));
    EXPECT_EQ(create("North", "1").Code(), "205") << "same name below the same parent";
    EXPECT_EQ(create("North", north).Code(), "0") << "same name below another parent";
    EXPECT_EQ(create("Lost", "4242").Code(), "203");
    EXPECT_EQ(create("", "1").Code(), "206");
    EXPECT_EQ(create(std::string(49, 'g'), "1").Code(), "206");
    EXPECT_EQ(create(std::string(48, 'g'), "1").Code(), "0");
    EXPECT_EQ(Call("POST", "user_groups", R"({"UserGroup":{"name":"NoParent"}})").Code(), "206");
    EXPECT_EQ(Call("POST", "user_groups", R"({"name":"x"})").Code(), "100");

    auto list = Call("GET", "user_groups");
    const json::Value &rows = (*list.doc)["UserGroupCollection"]["rows"];
    ASSERT_EQ(rows.Size(), 4u);
    EXPECT_EQ(std::string(rows[2]["name"].GetString()), "North");
    EXPECT_EQ(std::string(rows[2]["depth"].GetString()), "2");
    EXPECT_EQ(std::string(rows[2]["parent_id"]["id"].GetString()), north);
    EXPECT_FALSE(rows[0].HasMember("parent_id"));
}

// --- Faults --------------------------------------------------------------------------------------

TEST_F(SimHttpTest, FaultsMatchMethodAndPathAndCountAfterSkipping) {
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
    sim.ClearRequests();
    Call("PUT", "users/a%2Fb?x=1", R"({"User":{}})");
    Raw("GET", "/_sim/requests", nullptr, {}); // control requests are not logged
    auto log = sim.Requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "PUT");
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
    auto r = Raw("PUT", "/_sim/state", &state, {});
    ASSERT_EQ(r.status, 200) << r.body;
    auto u = sim.FindUser("77");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->groupId, 1500);
    EXPECT_EQ(u->expiry, dt::Make(2029, 1, 1));
    EXPECT_EQ(u->cards, std::vector<std::string>{"4"});
    EXPECT_EQ(Call("POST", "user_groups", R"({"UserGroup":{"parent_id":{"id":1},"name":"Next"}})").Code(),
              "0");
    EXPECT_EQ(sim.FindGroupByName("Next")->id, 1501);

    session.clear();
    EXPECT_EQ(Call("POST", "login", R"({"User":{"login_id":"boss","password":"s3cret"}})").Code(), "0");

    auto dump = Raw("GET", "/_sim/state", nullptr, {});
    ASSERT_TRUE(dump.doc);
    EXPECT_EQ(json::ValueText(*json::FindPath(*dump.doc, "admin.login_id")), "boss");
    EXPECT_EQ((*dump.doc)["users"].Size(), 1u);
    EXPECT_EQ((*dump.doc)["user_groups"].Size(), 3u);

    const std::string bad = R"({"users":[{"user_id":"1","user_group_id":999}]})";
    r = Raw("PUT", "/_sim/state", &bad, {});
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(sim.FindUser("77")) << "a refused seed changes nothing";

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
    auto back = b.FindUser("12345678Z");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->start, u.start);
    EXPECT_TRUE(back->disabled);
    EXPECT_EQ(back->photo, "AAAA");
    EXPECT_EQ(b.Groups().size(), 3u);
}

TEST(SimState, SeedRefusesBrokenStates) {
    bs2sim::Bs2Sim sim;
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
