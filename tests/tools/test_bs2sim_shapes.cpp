// The simulator answers as a real server is documented to: each reply set beside the example reply
// of the same request, with the HTTP status a real server uses; then each switch and the reply it
// changes.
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

// A simulator with a small known site, for tests that compare whole replies. Logging in and
// seeding are separate steps here and not part of SetUp, because some tests need a request without
// a session or a simulator without the site.
class SimShapes : public ::testing::Test {
protected:
    bs2sim::Bs2Sim sim;
    http::Client client;
    std::string session;
    // The id of the Night Shift group, known only once SeedSite has run. The path placeholder
    // {night} is filled from it.
    int nightShift = 0;

    void SetUp() override {
        client.SetStallTimeout(10s);
        sim.Start();
    }

    // The one place that stores a session, since Call doesn't. The assertion leaves only this
    // function, so a test that calls it would continue after a failed login.
    void LogIn() {
        session = Call("POST", "login", R"({"User":{"login_id":"admin","password":"admin"}})").session;
        ASSERT_FALSE(session.empty());
    }

    // The path is added to the simulator's base address, which already leads to the API. The
    // session in a reply is returned but not kept, so a test can log in again without changing the
    // session it sends.
    Reply Call(const std::string &method, const std::string &path, const std::string &body = "") {
        http::Request req;
        req.method = method;
        req.url = sim.BaseUrl() + path;
        if (!session.empty())
            req.headers.push_back({"bs-session-id", session});
        // GET and DELETE go out without a body; other methods send one even when it is empty.
        if (method != "GET" && method != "DELETE") {
            req.hasBody = true;
            req.body = body;
            req.contentType = "application/json";
        }
        auto resp = client.Execute(req);
        return Reply{resp.status, resp.body, json::Parse(resp.body), resp.GetHeader("bs-session-id")};
    }

    // A site as the example replies show it: Contractors below the top group, Night Shift below
    // it with two users, one holding a card; cards, a door offline, an event.
    void SeedSite() {
        // The new groups form a chain below group 1. The expected replies count on the order of
        // creation: Contractors comes first and gets id 1002.
        const int contractors = sim.AddGroup("Contractors", 1);
        nightShift = sim.AddGroup("Night Shift", contractors);
        bs2sim::SimCard card;
        card.cardId = "90210417";
        const std::string cardId = sim.AddCard(card);
        // The same object is changed and added again, which gives a second card that no user
        // holds.
        card.cardId = "90210418";
        sim.AddCard(card);
        bs2sim::SimUser dana;
        dana.userId = "1207";
        dana.name = "Dana Kowalski";
        dana.email = "dana@example.invalid";
        dana.groupId = nightShift;
        // Users refer to a card by the id that AddCard returned, not by its number.
        dana.cards = {cardId};
        sim.PutUser(dana);
        bs2sim::SimUser gone;
        gone.userId = "1209";
        gone.groupId = nightShift;
        // A second user who differs from the first in several ways: disabled, with an expiry date
        // of its own, and without a name, e-mail or card.
        gone.disabled = true;
        gone.expiry = dt::Make(2025, 6, 30, 23, 59, 59);
        sim.PutUser(gone);
        // Opening this door fails, which gives the partial result that the door_open_partial
        // example needs.
        bs2sim::SimDoor offline{7, "Loading Bay", 1, "542192310", false, 0};
        sim.PutDoor(offline);
        bs2sim::SimEvent ev;
        ev.datetime = dt::Make(2024, 5, 2, 6, 41, 7);
        ev.deviceId = "541531029";
        ev.eventTypeCode = 4102;
        ev.userId = "1207";
        sim.AddEvent(ev);
    }
};

// One request with the example it is compared to. The last three members have defaults, so most
// table rows leave them out.
struct FixtureCase {
    const char *fixture;
    const char *method;
    std::string path;
    std::string body;
    long status;
    // Members of the example the simulator does not model.
    std::set<std::string> ignored{};
    // Before the request: "logged out", "expired", or a switch "NAME=VALUE".
    const char *before = "";
    // Off by default, so extra members in a reply are allowed.
    bool exact = false; // no members besides the example's
};

void PrintTo(const FixtureCase &c, std::ostream *os) {
    *os << c.fixture;
}

class Fixtures : public SimShapes, public ::testing::WithParamInterface<FixtureCase> {};

// Every case starts from the same seeded site and sends a single request. The example supplies the
// shape and the table supplies the HTTP status.
TEST_P(Fixtures, TheReplyHasTheShapeAndStatusOfTheExample) {
    const FixtureCase &c = GetParam();
    SeedSite();
    const std::string before = c.before;
    // Expiry and switches are applied after the login. An expired case therefore still sends a
    // session id, one the simulator no longer accepts, while a logged out case sends none.
    if (before != "logged out")
        LogIn();
    if (before == "expired")
        sim.ExpireSessions();
    else if (auto eq = before.find('='); eq != std::string::npos)
        sim.SetSwitch(before.substr(0, eq), before.substr(eq + 1));
    std::string path = c.path;
    // The table is built before any simulator exists, so it can't hold the group's id. The number
    // 7 is the length of the placeholder.
    if (auto at = path.find("{night}"); at != std::string::npos)
        path.replace(at, 7, std::to_string(nightShift));

    auto reply = Call(c.method, path, c.body);
    auto example = shapes::Fixture(c.fixture);
    ASSERT_TRUE(example);
    ASSERT_TRUE(reply.doc) << reply.body;
    EXPECT_EQ(reply.status, c.status) << reply.body;
    // An empty list means the shapes agree. Comparing against an empty list, not just testing for
    // emptiness, makes a failure print each difference.
    EXPECT_EQ(shapes::ShapeProblems(*example, *reply.doc, c.ignored, c.exact), std::vector<std::string>{})
        << c.method << " " << path << "\n"
        << reply.body;
}

// These strings have to stay above kFixtures, which is built from them: objects in one source file
// are initialised in the order they are defined.
const std::string kLogin = R"({"User":{"login_id":"admin","password":"admin"}})";
// The start of a path to a member of a user row. Adding "access_groups" gives
// UserCollection.rows[].access_groups, the form in which ignored members are named.
const std::string kRows = "UserCollection.rows[].";
// Also closes the user and the object around it, so it can only be the last part of a body that
// was left open.
const std::string kDates =
    R"("start_datetime":"2001-01-01T00:00:00.00Z","expiry_datetime":"2030-12-31T23:59:00.00Z"}})";

// Every example reply of a request the simulator serves (events/start waits for a channel; the
// batch edit, a device operator's PIN and missing permissions are not simulated).
const FixtureCase kFixtures[] = {
    {"login_ok.json", "POST", "login", kLogin, 200, {"User.user_custom_fields"}, "logged out"},
    {"login_bad_password.json",
     "POST",
     "login",
     R"({"User":{"login_id":"admin","password":"x"}})",
     400,
     {},
     "logged out"},
    {"logout_ok.json", "POST", "logout", "", 200},
    {"session_missing.json", "GET", "users/1207", "", 401, {}, "logged out"},
    {"session_expired.json", "GET", "users/1207", "", 401, {}, "expired"},
    {"not_supported_trailing_slash.json", "GET", "users/", "", 400},
    {"json_parse_error.json", "POST", "users", "{", 400},
    {"user_get_ok.json",
     "GET",
     "users/1207",
     "",
     200,
     {"User.login_id", "User.access_groups", "User.user_custom_fields"}},
    {"user_get_missing.json", "GET", "users/4242", "", 400},
    {"user_next_id_ok.json", "GET", "users/next_user_id", "", 200},
    {"user_create_ok.json", "POST", "users", R"({"User":{"user_id":"1208","name":"Omar Reyes",)" + kDates,
     200},
    {"user_create_duplicate.json", "POST", "users", R"({"User":{"user_id":"1207",)" + kDates, 400},
    {"user_update_ok.json", "PUT", "users/1207", R"({"User":{"name":"Dana K"}})", 200},
    {"users_bulk_update_partial.json", "PUT", "users/bulk",
     R"({"UserCollection":{"rows":[{"user_id":"1207","name":"D"},{"user_id":"4242","name":"x"}]}})", 200},
    {"user_delete_ok.json", "DELETE", "users?id=1207", "", 200},
    {"user_delete_missing.json", "DELETE", "users?id=4242", "", 400},
    {"users_list_ok.json", "GET", "users?limit=0&group_id={night}", "", 200, {kRows + "access_groups"}},
    {"users_list_empty.json", "GET", "users?limit=0&group_id=4242", "", 200},
    {"users_search_ok.json",
     "POST",
     "v2/users/search",
     R"({"limit":0,"search_text":null,"user_group_id":"1","order_by":"user_id:false"})",
     200,
     {kRows + "operator_level", kRows + "access_groups", kRows + "user_custom_fields"}},
    {"users_search_ok_legacy_typing.json",
     "POST",
     "v2/users/search",
     R"({"limit":0,"user_group_id":"1"})",
     200,
     {kRows + "access_groups"},
     "users-search-typing=strings"},
    // Exact: which rows name a parent is what the client must get right.
    {"user_groups_get_ok.json", "GET", "user_groups", "", 200, {}, "", true},
    {"user_groups_search_ok.json", "POST", "v2/user_groups/search", "{}", 200, {}, "", true},
    {"user_group_create_ok.json", "POST", "user_groups",
     R"({"UserGroup":{"parent_id":{"id":1},"name":"Day"}})", 200},
    {"user_group_create_duplicate.json", "POST", "user_groups",
     R"({"UserGroup":{"parent_id":{"id":1},"name":"Contractors"}})", 400},
    {"cards_get_ok.json", "GET", "cards?offset=0&limit=10", "", 200},
    {"card_types_get_ok.json", "GET", "cards/types", "", 200},
    {"users_batch_update_ok.json", "PUT", "users?id=1207+1209", R"({"User":{"disabled":"false"}})", 200},
    {"card_create_ok.json", "POST", "cards",
     R"({"CardCollection":{"rows":[{"card_id":"90210419","card_type":{"id":"0","type":"1"}}]}})", 200},
    {"events_search_ok.json", "POST", "events/search", R"({"Query":{"limit":10}})", 200},
    {"doors_search_ok.json", "POST", "v2/doors/search", "{}", 200},
    {"door_open_partial.json", "POST", "doors/open", R"({"DoorCollection":{"rows":[{"id":1},{"id":7}]}})",
     200},
    {"devices_get_ok.json", "GET", "devices", "", 200},
    {"event_types_get_ok.json", "GET", "event_types?setting_all=true", "", 200},
    {"wiegand_formats_get_ok.json", "GET", "cards/wiegand_formats", "", 200},
};

// The test name is the file name up to its first dot, so login_ok.json becomes login_ok.
// GoogleTest wants these names unique and made of letters, digits and underscores, so an example
// can stand in the table only once.
INSTANTIATE_TEST_SUITE_P(Examples, Fixtures, ::testing::ValuesIn(kFixtures), [](const auto &info) {
    std::string name = info.param.fixture;
    name = name.substr(0, name.find('.'));
    return name;
});

// The site does have cards; the query matches neither of their numbers. This checks an empty
// search result, not an empty simulator.
TEST_F(SimShapes, AnEmptyCardListIsTheDocumentedEmptyCollection) {
    SeedSite();
    LogIn();
    auto reply = Call("GET", "cards?query=5550000");
    auto example = shapes::Fixture("cards_get_empty.json");
    ASSERT_TRUE(example && reply.doc);
    EXPECT_EQ(shapes::ShapeProblems(*example, *reply.doc), std::vector<std::string>{}) << reply.body;
}

// The comparison itself finds what differs.
TEST(ReplyShapes, NameEveryDifference) {
    auto want = json::Parse(
        R"({"C":{"total":"1","rows":[{"id":"1","at":"2001-01-01T00:00:00.00Z","tags":[{"x":"1"}]}]},"Response":{"code":"0"}})");
    // Differs from the example only in ways that don't count: other values, the members of C in
    // another order, and one additional member.
    auto same = json::Parse(
        R"({"C":{"rows":[{"id":"7","at":"2030-12-31T23:59:00.00Z","tags":[{"x":"2"}],"more":1}],"total":"9"},"Response":{"code":"0"}})");
    EXPECT_EQ(shapes::ShapeProblems(*want, *same), std::vector<std::string>{});
    // Breaks one thing after another: the order at the top level, a number in place of text, a
    // missing id, a time without fraction and Z, an empty list, and an additional member in
    // Response.
    auto other = json::Parse(
        R"({"Response":{"code":"0","message":"m"},"C":{"total":1,"rows":[{"at":"2001-01-01T00:00:00","tags":[]}]}})");
    // Six differences in all. The time pattern writes 9 for any digit, so the form is compared and
    // not the date. At the top level and in Response the member lists must agree, while other
    // objects may have more members.
    EXPECT_EQ(shapes::ShapeProblems(*want, *other),
              (std::vector<std::string>{
                  "the reply has the members Response,C, not C,Response", "C.total is a number, not a string",
                  "C.rows[].id is missing",
                  "C.rows[].at is '2001-01-01T00:00:00', not of the form 9999-99-99T99:99:99.99Z",
                  "C.rows[].tags is empty", "Response has the members code,message, not code"}));
    // Ignoring the missing id and the empty tags removes two of the six.
    EXPECT_EQ(shapes::ShapeProblems(*want, *other, {"C.rows[].id", "C.rows[].tags"}).size(), 4u);
    // The exact comparison reports the additional member that passed above, but still accepts the
    // different order inside C.
    EXPECT_EQ(shapes::ShapeProblems(*want, *same, {}, true),
              std::vector<std::string>{"C.rows[].more is extra"});
}

// --- Switches ----------------------------------------------------------------------------------

struct SwitchCase {
    const char *name;
    // One or more NAME=VALUE pairs separated by commas, applied together between the two requests.
    const char *switches;
    const char *method;
    const char *path;
    std::string body;
    // What the reply shows, by default and with the switches.
    std::function<std::string(const Reply &)> shows;
    // The text that the function above must give for the first reply, with the default switches;
    // the next member is the text for the second reply.
    std::string documented;
    std::string switched;
};

void PrintTo(const SwitchCase &c, std::ostream *os) {
    *os << c.name;
}

class SwitchShapes : public SimShapes, public ::testing::WithParamInterface<SwitchCase> {};

// Sends the same request twice to the same simulator, before and after setting the switches. The
// first request may already have changed the state, which a case that creates something has to
// allow for.
TEST_P(SwitchShapes, TheSwitchChangesOnlyWhatItNames) {
    const SwitchCase &c = GetParam();
    SeedSite();
    LogIn();
    auto documented = Call(c.method, c.path, c.body);
    EXPECT_EQ(c.shows(documented), c.documented) << documented.body;
    sim.SetSwitches(bs2sim::Switches::Parse(c.switches));
    auto switched = Call(c.method, c.path, c.body);
    EXPECT_EQ(c.shows(switched), c.switched) << switched.body;
}

std::string At(const Reply &r, const char *path) {
    const json::Value *v = r.doc ? json::FindPath(*r.doc, path) : nullptr;
    return v ? json::ToText(*v) : "<none>";
}
// The returned function keeps the pointer, not a copy of the text, so the path has to be a string
// literal or otherwise live as long as the function.
std::function<std::string(const Reply &)> Member(const char *path) {
    return [path](const Reply &r) { return At(r, path); };
}
// Shows which member the reply sends first, for the switches that change the order or leave out
// the collection.
std::string FirstMember(const Reply &r) {
    return r.doc && r.doc->IsObject() && r.doc->MemberCount() > 0 ? r.doc->MemberBegin()->name.GetString()
                                                                  : "<none>";
}
std::string StatusAndCode(const Reply &r) {
    return std::to_string(r.status) + " " + r.Code();
}

// A group name the site doesn't have. The first request creates it and the second repeats it, so
// cases that expect both to succeed also set group-duplicate=accepted.
const std::string kGroup = R"({"UserGroup":{"parent_id":{"id":1},"name":"Day Shift"}})";

const SwitchCase kSwitches[] = {
    {"GroupRowsParent", "group-rows-parent=on", "POST", "v2/user_groups/search", "{}",
     [](const Reply &r) {
         const json::Value *rows = r.doc ? json::FindPath(*r.doc, "UserGroupCollection.rows") : nullptr;
         // The third row is read below, so a shorter list gets an answer of its own and can't pass
         // for a missing parent.
         if (!rows || !rows->IsArray() || rows->Size() < 3)
             return std::string("<no rows>");
         // The third row is Night Shift, whose parent is Contractors with id 1002. By default the
         // row names no parent at all.
         const json::Value *p = json::FindFirst((*rows)[2], "parent_id");
         return p ? json::ToText(*p) : std::string("<none>");
     },
     "<none>", R"({"id":1002,"name":"Contractors"})"},
    {"GroupCreateReplyObject", "group-create-reply=object,group-duplicate=accepted", "POST", "user_groups",
     kGroup, [](const Reply &r) { return FirstMember(r) + " " + At(r, "UserGroup.name"); },
     "UserGroupCollection <none>", R"(UserGroup "Day Shift")"},
    {"GroupCreateReplyNone", "group-create-reply=none,group-duplicate=accepted", "POST", "user_groups",
     kGroup, [](const Reply &r) { return StatusAndCode(r) + " " + FirstMember(r); },
     "200 0 UserGroupCollection", "200 0 Response"},
    {"GroupDuplicateAccepted", "group-duplicate=accepted", "POST", "user_groups",
     R"({"UserGroup":{"parent_id":{"id":1},"name":"Contractors"}})", StatusAndCode, "400 205", "200 0"},
    {"UsersSearchStrings", "users-search-typing=strings", "POST", "v2/users/search",
     R"({"user_group_id":"1"})", Member("UserCollection.total"), "2", R"("2")"},
    {"ResponseFirst", "response-first=on", "GET", "user_groups", "", FirstMember, "UserGroupCollection",
     "Response"},
    {"V2ResponseWeb", "v2-response=web", "POST", "v2/user_groups/search", "{}", Member("Response"),
     R"({"code":"0"})", R"({"code":"0","by":"web","message":"success"})"},
    {"NotFound404", "not-found-status=404", "GET", "users/4242", "", StatusAndCode, "400 201", "404 201"},
    {"NotFound200", "not-found-status=200", "PUT", "users/4242", R"({"User":{"name":"x"}})", StatusAndCode,
     "400 201", "200 201"},
    {"UnknownRoute404", "unknown-route=404", "GET", "access_levels", "", StatusAndCode, "400 103",
     "404 <none>"},
    {"EmptyRowsMissing", "empty-rows=missing", "GET", "users?group_id=4242", "", Member("UserCollection"),
     R"({"total":"0","rows":""})", R"({"total":"0"})"},
    {"LoginDuplicateKeys", "login-duplicate-keys=on", "POST", "login",
     R"({"User":{"login_id":"admin","password":"admin"}})",
     [](const Reply &r) {
         // The switched reply repeats the key "id" within one object. The count of 2 shows that
         // both entries were received, which a lookup by name couldn't tell.
         const json::Value *user = r.doc ? json::FindPath(*r.doc, "User.permission.user") : nullptr;
         return user ? std::to_string(user->MemberCount()) + " " + json::ToText(*user) : "<none>";
     },
     "<none>", R"(2 {"id":"1","id":"1002"})"},
};

INSTANTIATE_TEST_SUITE_P(Switches, SwitchShapes, ::testing::ValuesIn(kSwitches),
                         [](const auto &info) { return std::string(info.param.name); });

// Walks through the switch table, so a newly added switch is checked without a change here, and
// then tests how a text of switches is read.
TEST(SwitchTable, EverySwitchHasADefaultAndRefusesWhatItDoesNotTake) {
    bs2sim::Switches s;
    EXPECT_EQ(s.Text(), "");
    for (const auto &info : bs2sim::SwitchTable()) {
        SCOPED_TRACE(info.name);
        EXPECT_FALSE(info.help.empty());
        // A switch with a list of values defaults to the first of them. One with an empty list
        // takes a number and defaults to 0.
        EXPECT_EQ(s.Get(info.name), info.values.empty() ? "0" : info.values[0]);
        // No switch may take this word, whether it expects a number or a value from its list.
        EXPECT_THROW(s.Set(info.name, "nonsense"), std::exception);
    }
    // Mixes the accepted separators: a comma with a space, and a tab. The last switch is set to
    // its default, so the text below leaves it out.
    s = bs2sim::Switches::Parse("bulk-route=off, session-requests=5\tempty-rows=string");
    EXPECT_EQ(s.Text(), "bulk-route=off,session-requests=5") << "a default value is no change";
    EXPECT_EQ(s.Number("session-requests"), 5);
    EXPECT_THROW(bs2sim::Switches::Parse("no-such=1"), std::exception);
    EXPECT_THROW(bs2sim::Switches::Parse("bulk-route"), std::exception);
    // Asking for an unknown name in code is a logic_error, narrower than what is expected for an
    // unknown name in parsed text.
    EXPECT_THROW(s.Get("no-such"), std::logic_error);
}

// The switches are part of the state: seeded, dumped, and set or reset over the control interface.
TEST_F(SimShapes, SwitchesGoWithTheStateAndTheControlInterface) {
    // Works without a login, since neither direct calls nor the control interface need a session
    // here.
    sim.Seed(R"({"switches":{"group-create-reply":"none","one-session":"on"}})");
    EXPECT_EQ(sim.GetSwitches().Text(), "group-create-reply=none,one-session=on");
    auto dump = json::Parse(sim.Dump());
    ASSERT_TRUE(dump);
    EXPECT_EQ(json::ToText((*dump)["switches"]), R"({"group-create-reply":"none","one-session":"on"})");
    // The value is refused, and the check after it shows that the switches from the first seed are
    // still in place.
    EXPECT_THROW(sim.Seed(R"({"switches":{"group-create-reply":"maybe"}})"), std::exception);
    EXPECT_EQ(sim.GetSwitches().Text(), "group-create-reply=none,one-session=on")
        << "a refused seed changes nothing";

    // The address is built from the port because the control interface lies outside the API path
    // that BaseUrl gives.
    const std::string root = "http://127.0.0.1:" + std::to_string(sim.Port()) + "/_sim/switches";
    auto put = client.Execute({"PUT", root, {}, true, R"({"bulk-route":"off"})", "application/json"});
    EXPECT_EQ(put.status, 200) << put.body;
    // The request changed only the switch it named and kept the other two. The text follows a
    // fixed order: bulk-route was set last but stands in the middle.
    EXPECT_EQ(sim.GetSwitches().Text(), "group-create-reply=none,bulk-route=off,one-session=on");
    auto bad = client.Execute({"PUT", root, {}, true, R"({"bulk-route":"sometimes"})", "application/json"});
    EXPECT_EQ(bad.status, 400);
    // The error text has to name the switch, so the caller can tell which value was wrong.
    EXPECT_NE(bad.body.find("bulk-route"), std::string::npos) << bad.body;
    auto listed = json::Parse(client.Execute({"GET", root, {}, false, "", ""}).body);
    ASSERT_TRUE(listed);
    // The list holds every switch with its current value, including those at their default, unlike
    // the dump.
    EXPECT_EQ(listed->MemberCount(), bs2sim::SwitchTable().size());
    // Deleting puts every switch back to its default, which leaves the text empty.
    EXPECT_EQ(client.Execute({"DELETE", root, {}, false, "", ""}).status, 200);
    EXPECT_EQ(sim.GetSwitches().Text(), "");
}

} // namespace
