// The simulator's cards, events, doors, devices, event types and Wiegand formats over real HTTP:
// reply shapes and value types, paging, the event search conditions, door results, creation
// rules, the control interface and the state's JSON form.
#include "ReplyShapes.h"
#include "tools/bs2-sim/Bs2Sim.h"

#include "Generics/DateTime.h"
#include "Generics/HttpClient.h"
#include "Generics/Json.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

using Reply = shapes::HttpReply;

// Each test gets its own started simulator with an admin already logged in. GoogleTest builds a
// new fixture object for every test, so ids, cards, events and switches never carry over from one
// test to the next, and the expected ids below can count from 1.
class SimCatalogTest : public ::testing::Test {
protected:
    // Declared before the client, so it is destroyed after it.
    bs2sim::Bs2Sim sim;
    http::Client client;
    // Empty until the first reply that carries a session header, which is the login in SetUp. Raw
    // sends it with each request while it isn't empty, and a test may overwrite it to act as
    // someone the simulator doesn't know.
    std::string session;

    // The simulator has to be started first, because Raw builds the address from its port. The
    // failed assertion on the login also keeps the test body from running, so no test goes on
    // without a session.
    void SetUp() override {
        sim.Start();
        client.SetStallTimeout(10s);
        auto r = Call("POST", "login", R"({"User":{"login_id":"admin","password":"admin"}})");
        ASSERT_EQ(r.status, 200);
    }

    // Takes the full path, so it reaches both the API and the control interface under /_sim. The
    // body is a pointer to tell two cases apart: null sends no body at all, while an empty string
    // is still sent as a JSON body of length zero.
    Reply Raw(const std::string &method, const std::string &target, const std::string *body) {
        http::Request req;
        req.method = method;
        req.url = "http://127.0.0.1:" + std::to_string(sim.Port()) + target;
        if (!session.empty())
            req.headers.push_back({"bs-session-id", session});
        if (body) {
            req.hasBody = true;
            req.body = *body;
            req.contentType = "application/json";
        }
        auto resp = client.Execute(req);
        // Only an empty session is filled in. A later reply can't replace the login's session, nor
        // one that a test has set by hand.
        if (session.empty())
            session = resp.GetHeader("bs-session-id");
        return Reply{resp.status, resp.body, json::Parse(resp.body), resp.GetHeader("bs-session-id")};
    }

    // Sends a body with every method but GET, even when the caller gives none.
    Reply Call(const std::string &method, const std::string &path, const std::string &body = "") {
        return Raw(method, "/api/" + path, method == "GET" ? nullptr : &body);
    }

    // The search reply's event ids.
    std::vector<std::string> EventIds(const std::string &query) {
        // The query is bare JSON text placed under "Query". The ids come back in reply order, so
        // comparing the whole list checks the ordering as well as the selection.
        auto r = Call("POST", "events/search", R"({"Query":)" + query + "}");
        EXPECT_EQ(r.status, 200) << query << " " << r.body;
        std::vector<std::string> ids;
        const json::Value &rows = r.At("EventCollection.rows");
        // An empty collection may send its rows as text instead of an array, so anything but an
        // array counts as no events here.
        if (rows.IsArray())
            for (const auto &row : rows.GetArray())
                ids.push_back(json::ValueText(row["id"]));
        return ids;
    }
};

// Offset and limit work only as a pair: with either one missing the whole list comes back. The
// test also checks how a card names its user and how a user names its cards.
TEST_F(SimCatalogTest, CardsPageOnlyWhenGivenOffsetAndLimit) {
    auto empty = Call("GET", "cards");
    EXPECT_EQ(empty.Code(), "0");
    EXPECT_TRUE(empty.At("CardCollection.rows").IsString()); // "rows":"" as a real server sends
    EXPECT_EQ(json::ValueText(empty.At("CardCollection.total")), "0");

    for (int i = 0; i < 5; ++i) {
        bs2sim::SimCard c;
        // The numbers run from N0 while the simulator's ids run from 1, so the card with id 2 has
        // the number N1. The two are kept different so that a mix-up of id and number shows.
        c.cardId = "N" + std::to_string(i);
        sim.AddCard(c);
    }
    bs2sim::SimUser u;
    u.userId = "12";
    u.name = "Ann";
    // A user holds card ids, not card numbers: this is the card numbered N1.
    u.cards = {"2"};
    sim.PutUser(u);

    struct Case {
        const char *query;
        std::vector<std::string> ids;
    };
    // Offset 1 with limit 2 skips card 1 and gives 2 and 3. A limit beyond the end gives what is
    // left, here card 5, and an offset beyond the end gives an empty page with status 200 rather
    // than an error.
    for (const Case &c :
         {Case{"", {"1", "2", "3", "4", "5"}}, Case{"?offset=1&limit=2", {"2", "3"}},
          Case{"?limit=2", {"1", "2", "3", "4", "5"}}, Case{"?offset=3", {"1", "2", "3", "4", "5"}},
          Case{"?offset=4&limit=200", {"5"}}, Case{"?offset=9&limit=2", {}}}) {
        auto r = Call("GET", std::string("cards") + c.query);
        EXPECT_EQ(r.status, 200) << c.query;
        std::vector<std::string> ids;
        if (r.At("CardCollection.rows").IsArray())
            for (const auto &row : r.At("CardCollection.rows").GetArray())
                ids.push_back(json::ValueText(row["id"]));
        EXPECT_EQ(ids, c.ids) << c.query;
        // The total counts all the cards and not the page, so it stays 5 even for the empty page
        // at offset 9.
        EXPECT_EQ(json::ValueText(r.At("CardCollection.total")), "5") << c.query;
    }

    auto r = Call("GET", "cards?offset=1&limit=2");
    // The page starts at offset 1, so its first row is card 2, which Ann holds, and its second is
    // card 3, which nobody holds.
    const json::Value &assigned = r.At("CardCollection.rows")[0];
    const json::Value &free = r.At("CardCollection.rows")[1];
    EXPECT_EQ(json::ValueText(assigned["is_assigned"]), "true");
    EXPECT_TRUE(assigned["status"].IsString());
    EXPECT_EQ(json::ValueText(*json::FindPath(assigned, "user_id.user_id")), "12");
    EXPECT_EQ(json::ValueText(*json::FindPath(assigned, "user_id.name")), "Ann");
    EXPECT_EQ(json::ValueText(free["is_assigned"]), "false");
    EXPECT_FALSE(json::FindFirst(free, "user_id")); // only an assigned card names a user

    // The user's own cards show the card numbers of the card list.
    auto user = Call("GET", "users/12");
    // The user was stored with card id 2, and the reply turns that into the card's number.
    EXPECT_EQ(json::ValueText(user.At("User.cards")[0]["card_id"]), "N1");

    // A negative or non-numeric value is refused, not treated as if the parameter were left out.
    EXPECT_EQ(Call("GET", "cards?offset=-1&limit=2").Code(), "30");
    EXPECT_EQ(Call("GET", "cards?offset=0&limit=x").Code(), "30");
}

// Creates two cards in one request, then sends requests that must each be refused as a whole. The
// refused ones rely on card 111 from the first request being there already.
TEST_F(SimCatalogTest, CardCreationReturnsTheNewRowsAndRefusesBadCards) {
    // The first row gives its card type as text and the second as numbers, and both must be
    // accepted. The second row also leaves out display_card_id to show what is filled in for it.
    const std::string two =
        R"({"CardCollection":{"rows":[{"card_type":{"id":"0","type":"1"},"card_id":"111","display_card_id":"111",)"
        R"("idDel":false,"wiegand_format_id":{"id":"0"}},{"card_type":{"id":1,"type":10},"card_id":"222",)"
        R"("wiegand_format_id":{"id":"3"}}]}})";
    auto r = Call("POST", "cards", two);
    ASSERT_EQ(r.Code(), "0") << r.body;
    EXPECT_EQ(r.At("CardCollection.rows").Size(), 2u);
    // New ids follow the order of the rows in the request.
    EXPECT_EQ(json::ValueText(r.At("CardCollection.rows")[0]["id"]), "1");
    EXPECT_EQ(json::ValueText(r.At("CardCollection.rows")[1]["id"]), "2");
    EXPECT_TRUE(r.At("CardCollection.rows")[0]["id"].IsString());
    EXPECT_TRUE(r.At("CardCollection.total").IsNull()); // no total, as a real server
    auto cards = sim.Cards();
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[1].cardTypeId, 1);
    EXPECT_EQ(cards[1].cardTypeType, 10);
    EXPECT_EQ(cards[1].wiegandFormatId, "3");
    // With no display number given, the card number 222 is used for it.
    EXPECT_EQ(cards[1].displayCardId, "222");

    struct Case {
        const char *name;
        std::string body;
        long status;
        const char *code;
    };
    // Wraps bare row text in a collection. The inner text may hold several rows separated by
    // commas, as the case with the same number twice needs.
    auto row = [](const std::string &inner) { return R"({"CardCollection":{"rows":[)" + inner + "]}}"; };
    // Code 302 stands for a number already taken, whether by a stored card or by an earlier row of
    // the same request, and 304 for a Wiegand format that doesn't exist. Readable JSON with a
    // missing or unusable value gives 30, and text that can't be parsed gives 700.
    for (const Case &c : {
             Case{"NumberUsed", row(R"({"card_type":{"id":"0"},"card_id":"111"})"), 400, "302"},
             Case{"NumberTwiceInOneRequest",
                  row(R"({"card_type":{"id":"0"},"card_id":"9"},{"card_type":{"id":"0"},"card_id":"9"})"),
                  400, "302"},
             Case{"UnknownWiegandFormat",
                  row(R"({"card_type":{"id":"1"},"card_id":"8","wiegand_format_id":{"id":"77"}})"), 400,
                  "304"},
             Case{"NoNumber", row(R"({"card_type":{"id":"0"}})"), 400, "30"},
             Case{"TypeOutOfRange", row(R"({"card_type":{"id":"256"},"card_id":"7"})"), 400, "30"},
             Case{"NoRows", R"({"CardCollection":{"rows":[]}})", 400, "30"},
             Case{"NotJson", "{", 400, "700"},
         }) {
        auto refused = Call("POST", "cards", c.body);
        EXPECT_EQ(refused.status, c.status) << c.name;
        EXPECT_EQ(refused.Code(), c.code) << c.name;
    }
    // Still the two cards from the start. In the request that names number 9 twice, the first row
    // is fine by itself, yet it isn't kept either.
    EXPECT_EQ(sim.Cards().size(), 2u) << "a refused request creates no card";
}

// Runs one fixed set of five events through the search conditions, orders and limits, then through
// queries that must be refused, and last checks how a single row is written.
TEST_F(SimCatalogTest, EventSearchAppliesEveryConditionOrdersAndLimits) {
    // A whole hour on a day in May 2024. The queries below write the same moments as text ending
    // in Z.
    auto at = [](int day, int hour) { return dt::Make(2024, 5, day, hour, 0); };
    struct E {
        int day, hour;
        const char *device;
        int type;
        const char *user;
    };
    // Ids follow the order of adding, and the first two events are out of time order on purpose:
    // event 1 is on 2 May and event 2 on 1 May. Order by id is thus 1, 2, 3, 4, 5 and order by
    // time is 2, 1, 3, 4, 5, so the two can't be confused.
    for (const E &e : {E{2, 9, "10", 4096, "12"}, E{1, 8, "10", 4102, "12"}, E{3, 7, "10", 4352, ""},
                       E{4, 10, "20", 4096, "13"}, E{5, 11, "10", 4096, ""}}) {
        bs2sim::SimEvent ev;
        ev.datetime = at(e.day, e.hour);
        ev.deviceId = e.device;
        ev.eventTypeCode = e.type;
        ev.userId = e.user;
        sim.AddEvent(ev);
    }
    // Builds one condition. The values are passed as a JSON array in text form, so a case can
    // choose between numbers and strings. The operators used are 0 equal, 1 not equal, 2 in the
    // list, 3 between, 5 greater and 6 less.
    auto cond = [](const char *column, int op, const std::string &values) {
        return std::string(R"({"column":")") + column + R"(","operator":)" + std::to_string(op) +
               R"(,"values":)" + values + "}";
    };
    struct Case {
        const char *name;
        std::string query;
        std::vector<std::string> ids;
    };
    // Between includes both ends: its bounds are the exact times of events 1 and 4, and both are
    // found. Greater and less exclude them: bounds at the times of events 3 and 5 leave only event
    // 4. An empty list matches nothing rather than everything. In the last case the time drops
    // event 2, the device drops event 4, and the types keep 1, 3 and 5.
    std::vector<Case> cases = {
        {"NoConditionsById", R"({"limit":100})", {"1", "2", "3", "4", "5"}},
        {"ByDatetime",
         R"({"limit":100,"orders":[{"column":"datetime","descending":false}]})",
         {"2", "1", "3", "4", "5"}},
        {"Descending", R"({"orders":[{"column":"datetime","descending":true}]})", {"5", "4", "3", "1", "2"}},
        {"DescendingAsText",
         R"({"orders":[{"column":"datetime","descending":"true"}]})",
         {"5", "4", "3", "1", "2"}},
        {"Limit", R"({"limit":2,"orders":[{"column":"datetime","descending":false}]})", {"2", "1"}},
        {"EqualDevice", R"({"conditions":[)" + cond("device_id", 0, R"(["20"])") + "]}", {"4"}},
        {"NotEqualDevice", R"({"conditions":[)" + cond("device_id.id", 1, R"(["10"])") + "]}", {"4"}},
        {"TypesInList", R"({"conditions":[)" + cond("event_type_id", 2, "[4102,4352]") + "]}", {"2", "3"}},
        {"TypesAsStrings", R"({"conditions":[)" + cond("event_type_id.code", 2, R"(["4102"])") + "]}", {"2"}},
        {"EmptyList", R"({"conditions":[)" + cond("event_type_id", 2, "[]") + "]}", {}},
        {"Between",
         R"({"conditions":[)" +
             cond("datetime", 3, R"(["2024-05-02T09:00:00.000Z","2024-05-04T10:00:00Z"])") + "]}",
         {"1", "3", "4"}},
        {"Greater",
         R"({"conditions":[)" + cond("datetime", 5, R"(["2024-05-03T06:59:59Z"])") + "]}",
         {"3", "4", "5"}},
        {"GreaterAndLessAreStrict",
         R"({"conditions":[)" + cond("datetime", 5, R"(["2024-05-03T07:00:00.00Z"])") + "," +
             cond("datetime", 6, R"(["2024-05-05T11:00:00.000Z"])") + "]}",
         {"4"}},
        {"User", R"({"conditions":[)" + cond("user_id.user_id", 0, R"(["12"])") + "]}", {"1", "2"}},
        {"AllTogether",
         R"({"limit":3000,"conditions":[)" + cond("datetime", 5, R"(["2024-05-01T08:00:00.000Z"])") + "," +
             cond("device_id", 0, R"(["10"])") + "," + cond("event_type_id", 2, "[4096,4352]") +
             R"(],"orders":[{"column":"datetime","descending":false}]})",
         {"1", "3", "5"}},
    };
    // The searches only read, so the cases don't depend on each other and a failed one doesn't
    // stop the rest.
    for (const auto &c : cases)
        EXPECT_EQ(EventIds(c.query), c.ids) << c.name;

    // Refused here are an unknown column, an unknown operator, a range with one end, a time and a
    // type that can't be read, a condition without an operator, an unsupported order column and a
    // negative limit. Each element is made a std::string because the braced list needs one common
    // element type.
    for (const std::string &bad : {
             std::string(R"({"conditions":[)") + cond("color", 0, R"(["red"])") + "]}",
             std::string(R"({"conditions":[)") + cond("datetime", 9, R"(["2024-05-01T00:00:00Z"])") + "]}",
             std::string(R"({"conditions":[)") + cond("datetime", 3, R"(["2024-05-01T00:00:00Z"])") + "]}",
             std::string(R"({"conditions":[)") + cond("datetime", 5, R"(["yesterday"])") + "]}",
             std::string(R"({"conditions":[)") + cond("event_type_id", 2, R"(["x"])") + "]}",
             std::string(R"({"conditions":[{"column":"datetime"}]})"),
             std::string(R"({"orders":[{"column":"name"}]})"),
             std::string(R"({"limit":-1})"),
         }) {
        auto r = Call("POST", "events/search", R"({"Query":)" + bad + "}");
        EXPECT_EQ(r.status, 400) << bad;
        EXPECT_EQ(r.Code(), "30") << bad;
    }
    // A body without a Query is readable but incomplete and gives 30; a body that isn't JSON gives
    // 700.
    EXPECT_EQ(Call("POST", "events/search", "{}").Code(), "30");
    EXPECT_EQ(Call("POST", "events/search", "{").Code(), "700");

    // Rows in the string style, with the names of the device and user.
    bs2sim::SimUser u;
    // The user is stored before the event that names it. No group is set, and the row checked
    // below still shows the group All Users.
    u.userId = "77";
    u.name = "Zoe";
    sim.PutUser(u);
    bs2sim::SimEvent ev;
    // The event carries only ids for its device, user and door. The names expected in the row have
    // to be looked up by the simulator.
    ev.datetime = at(9, 9);
    ev.deviceId = "541531029";
    ev.userId = "77";
    ev.doorId = 1;
    ev.tnaKey = 2;
    ev.hint = "123";
    sim.AddEvent(ev);
    auto r = Call("POST", "events/search",
                  R"({"Query":{"conditions":[)" + cond("user_id", 0, R"(["77"])") + "]}}");
    const json::Value &row = r.At("EventCollection.rows")[0];
    // Times are written with two fraction digits. The event sets no separate server time, and its
    // own time is shown there as well.
    EXPECT_EQ(json::ValueText(row["datetime"]), "2024-05-09T09:00:00.00Z");
    EXPECT_EQ(json::ValueText(row["server_datetime"]), "2024-05-09T09:00:00.00Z");
    EXPECT_EQ(json::ValueText(*json::FindPath(row, "device_id.name")), "BioStation 2 541531029");
    EXPECT_EQ(json::ValueText(*json::FindPath(row, "user_id.name")), "Zoe");
    EXPECT_EQ(json::ValueText(*json::FindPath(row, "user_group_id.name")), "All Users");
    EXPECT_EQ(json::ValueText(*json::FindPath(row, "door_id.name")), "Main entrance");
    EXPECT_TRUE(row["tna_key"].IsString());
    EXPECT_EQ(json::ValueText(row["hint"]), "123");
}

// Searches the doors with text and with typed values, then opens them and compares the code of the
// whole reply, the code of each row and the count kept for each door.
TEST_F(SimCatalogTest, DoorsSearchAndOpenWithPerRowResults) {
    // A third door beside the two that the simulator starts with, placed in group 2. It can't be
    // opened, which the open requests below depend on. The last value is its open count.
    sim.PutDoor(bs2sim::SimDoor{3, "Archive", 2, "", false, 0});
    auto r = Call("POST", "v2/doors/search",
                  R"({"limit":1000,"search_text":"","door_group_id":"1","order_by":"name:false"})");
    ASSERT_EQ(r.Code(), "0");
    // Rows as GET doors/<id> sends a door: strings, unless the switch asks for typed rows.
    EXPECT_EQ(json::ValueText(r.At("DoorCollection.total")), "3");
    // The order "name:false" sorts upwards, which puts Archive first. The search for group 1 also
    // finds this door of group 2.
    EXPECT_EQ(std::string(r.At("DoorCollection.rows")[0]["name"].GetString()), "Archive");
    EXPECT_TRUE(r.At("DoorCollection.rows")[0]["id"].IsString());
    // Works from the next request on and stays set for the rest of the test. The totals read with
    // GetInt below need it, since they are text without the switch.
    sim.SetSwitch("doors-search-typing", "typed");
    auto typed = Call("POST", "v2/doors/search", R"({"door_group_id":"1"})");
    EXPECT_EQ(typed.At("DoorCollection.total").GetInt(), 3);
    EXPECT_TRUE(typed.At("DoorCollection.rows")[0]["id"].IsInt());
    EXPECT_EQ(typed.At("httpResponseStatus").GetInt(), 200);
    auto some =
        Call("POST", "v2/doors/search", R"({"search_text":"HOUSE","door_group_id":1,"order_by":"id:true"})");
    EXPECT_EQ(some.At("DoorCollection.total").GetInt(), 1);
    EXPECT_EQ(Call("POST", "v2/doors/search", R"({"order_by":"color:false"})").Code(), "30");
    EXPECT_EQ(Call("POST", "v2/doors/search", R"({"door_group_id":2})").At("DoorCollection.total").GetInt(),
              1);

    struct Case {
        const char *name;
        const char *ids;
        const char *code;
        std::vector<std::string> rowCodes;
    };
    // The HTTP status is 200 in all three cases, so only the codes tell the outcome: 0 when every
    // door opened, 5 when some did and 8 when none did. In the rows, 1001 is door 3, which can't
    // be opened, and 601 is door 99, which doesn't exist. Ids may be numbers or text.
    for (const Case &c : {Case{"AllOpen", "[{\"id\":1},{\"id\":\"2\"}]", "0", {"0", "0"}},
                          Case{"SomeOpen", "[{\"id\":1},{\"id\":3},{\"id\":99}]", "5", {"0", "1001", "601"}},
                          Case{"NoneOpen", "[{\"id\":3}]", "8", {"1001"}}}) {
        auto open =
            Call("POST", "doors/open", std::string(R"({"DoorCollection":{"total":1,"rows":)") + c.ids + "}}");
        EXPECT_EQ(open.status, 200) << c.name;
        EXPECT_EQ(open.Code(), c.code) << c.name;
        std::vector<std::string> codes;
        for (const auto &row : open.At("DoorResponse.rows").GetArray())
            codes.push_back(json::ValueText(row["code"]));
        EXPECT_EQ(codes, c.rowCodes) << c.name;
    }
    auto doors = sim.Doors();
    // Door 1 was opened by the first two requests and door 2 only by the first. Door 3 was asked
    // for twice, but a failed opening isn't counted.
    EXPECT_EQ(doors[0].openCount, 2);
    EXPECT_EQ(doors[1].openCount, 1);
    EXPECT_EQ(doors[2].openCount, 0);
    EXPECT_EQ(Call("POST", "doors/open", R"({"DoorCollection":{"rows":[]}})").Code(), "30");
}

// Reads the lists the simulator has from the start, with nothing added, and then checks that each
// of them needs a valid session.
TEST_F(SimCatalogTest, DevicesEventTypesAndFormatsAreStringTyped) {
    auto devices = Call("GET", "devices");
    ASSERT_EQ(devices.Code(), "0");
    EXPECT_EQ(json::ValueText(devices.At("DeviceCollection.total")), "2");
    const json::Value &d = devices.At("DeviceCollection.rows")[0];
    EXPECT_TRUE(d["status"].IsString());
    EXPECT_EQ(json::ValueText(*json::FindPath(d, "device_group_id.name")), "All Devices");
    EXPECT_EQ(json::ValueText(*json::FindPath(d, "device_type_id.name")), "BioStation 2");

    auto types = Call("GET", "event_types");
    const json::Value &t = types.At("EventTypeCollection.rows")[0];
    EXPECT_EQ(json::ValueText(t["code"]), "4096");
    EXPECT_TRUE(t["code"].IsString());
    EXPECT_EQ(json::ValueText(t["alertable"]), "false");

    auto formats = Call("GET", "cards/wiegand_formats");
    EXPECT_EQ(formats.At("WiegandFormatCollection.rows").Size(), 5u);
    EXPECT_EQ(json::ValueText(formats.At("WiegandFormatCollection.rows")[0]["length"]), "26");

    // Raw keeps a session that isn't empty, so this unknown one goes out with each request from
    // here on. It has to come last, because the test can no longer read anything through the API.
    session = "nobody";
    for (const char *path : {"devices", "event_types", "cards", "cards/wiegand_formats"})
        EXPECT_EQ(Call("GET", path).Code(), "10") << path;
}

// Adds events through the control interface, fills the other collections directly, and then loads
// the dumped state into a second simulator to see that nothing is lost.
TEST_F(SimCatalogTest, ControlAddsEventsAndTheStateRoundTrips) {
    // The first event has milliseconds and a known device. The second has neither and must still
    // be accepted, so a device id isn't required to exist.
    std::string events =
        R"([{"datetime":"2024-01-02T03:04:05.678Z","device_id":"542192310","event_type":4096},)"
        R"({"datetime":"2024-01-02T03:04:06Z","device_id":"x","user_id":"5","hint":"9"}])";
    auto r = Raw("POST", "/_sim/events", &events);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::ToText((*r.doc)["ids"]), "[1,2]");
    ASSERT_EQ(sim.Events().size(), 2u);
    // The request gave only the device id; the name was filled in when the event was added.
    EXPECT_EQ(sim.Events()[0].deviceName, "BioEntry W2 542192310");
    EXPECT_EQ(sim.Events()[0].datetime, dt::Make(2024, 1, 2, 3, 4, 5, 678));
    const std::string bad = R"({"datetime":"never"})";
    EXPECT_EQ(Raw("POST", "/_sim/events", &bad).status, 400);
    auto channels = Raw("GET", "/_sim/channels", nullptr);
    EXPECT_EQ(channels.body, "[]");

    // Puts something with unusual values into the other collections, so that a field lost on the
    // way through the dump has a chance to show.
    bs2sim::SimCard c;
    c.cardId = "K1";
    c.mobile = true;
    sim.AddCard(c);
    sim.PutDevice(bs2sim::SimDevice{"9", "Gate", 0, 3, "Yard", "1", "Reader"});
    sim.PutEventType(bs2sim::SimEventType{1, "Custom", "mine", true, true});
    sim.PutWiegandFormat(bs2sim::SimWiegandFormat{"7", "Odd", "odd", 40});
    sim.PutDoor(bs2sim::SimDoor{5, "Back", 1, "9", false, 4});

    bs2sim::Bs2Sim copy;
    // The copy is never started: seeding and dumping don't need a listening server.
    copy.Seed(sim.Dump());
    // Equal dumps alone wouldn't reveal a field that the dump leaves out, since it would be absent
    // from both. The checks on single fields after this cover that for a few of them.
    EXPECT_EQ(copy.Dump(), sim.Dump());
    EXPECT_EQ(copy.Cards()[0].cardId, "K1");
    EXPECT_TRUE(copy.Cards()[0].mobile);
    EXPECT_EQ(copy.Doors().back().openCount, 4);
    EXPECT_EQ(copy.Events()[1].hint, "9");
    // New ids continue after the seeded ones.
    EXPECT_EQ(copy.AddCard(bs2sim::SimCard{}), "2");
    // The seed held events 1 and 2. Event ids are numbers, while card ids are text.
    EXPECT_EQ(copy.AddEvent(bs2sim::SimEvent{}), 3);

    // A state without a collection keeps what the simulator had; one with it replaces it.
    copy.Seed(R"({"event_types":[{"code":5,"name":"Only"}]})");
    // Only the event types were named, so only they are replaced. The cards remain K1 and the one
    // just added, and the devices remain the two initial ones and device 9.
    EXPECT_EQ(copy.EventTypes().size(), 1u);
    EXPECT_EQ(copy.Cards().size(), 2u);
    EXPECT_EQ(copy.Devices().size(), 3u);
    // Each state breaks one rule: a card id of 0, a card without a number, a door or device
    // without an id, event ids that go down, an event without a time, and a collection that isn't
    // an array.
    for (
        const char *broken :
        {R"({"cards":[{"id":0,"card_id":"x"}]})", R"({"cards":[{"id":1}]})",
         R"({"doors":[{"name":"no id"}]})", R"({"devices":[{"name":"no id"}]})",
         R"({"events":[{"id":2,"datetime":"2024-01-01T00:00:00Z"},{"id":1,"datetime":"2024-01-01T00:00:00Z"}]})",
         R"({"events":[{"device_id":"no time"}]})", R"({"wiegand_formats":{}})"})
        EXPECT_THROW(copy.Seed(broken), std::exception) << broken;
    EXPECT_EQ(copy.EventTypes().size(), 1u) << "a refused seed changes nothing";
}

} // namespace
