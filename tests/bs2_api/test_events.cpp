// Events and event types of the BioStar 2 client against the simulator: both query bodies as
// text, the event type list, the events the simulator selects and how they load.
#include "Bs2SimFixture.h"

#include "Generics/DateTime.h"
#include "bs2_api/BS2_API_CustomTypes.h"

#include <gtest/gtest.h>

using bs2test::ErrorOf;
using bs2test::SimTest;

namespace {

constexpr const char *kDevice = "541531029";

// Logs in against a simulator that holds one user and five events. Ids follow the order of the Add
// calls, so the expected id lists below can be read off SetUp: id 1 is the first Add, id 5 the
// last.
class EventsTest : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        bs2sim::SimUser ann;
        ann.userId = "12";
        ann.name = "Ann Smith";
        sim.PutUser(ann);
        // Added out of time order: the search orders them.
        Add(dt::Make(2024, 5, 2, 9, 0), kDevice, 4096, "12");
        Add(dt::Make(2024, 5, 1, 8, 0), kDevice, 4102, "12");
        Add(dt::Make(2024, 5, 3, 7, 30), kDevice, 4352, "");
        // Id 4 sits on another device. It shares type 4096 with ids 1 and 5, so its absence from
        // the expected lists shows that the device condition takes effect.
        Add(dt::Make(2024, 5, 4, 10, 0), "542192310", 4096, "12");
        Add(dt::Make(2024, 5, 5, 11, 0), kDevice, 4096, "");
        LogIn();
    }

    // Derives the remaining fields from the arguments: type 4102 gets key 3 and other types 0, and
    // an event without a user gets an empty hint. The other hints have twenty digits, too many for
    // a signed 64-bit integer, so they must travel as text.
    void Add(dt::TDateTime t, const std::string &device, int type, const std::string &user) {
        bs2sim::SimEvent e;
        e.datetime = t;
        e.deviceId = device;
        e.eventTypeCode = type;
        e.userId = user;
        e.tnaKey = type == 4102 ? 3 : 0;
        e.hint = user.empty() ? "" : "12345678901234567890";
        sim.AddEvent(e);
    }

    static std::vector<int32_t> Ids(const TMarcatges &m) {
        std::vector<int32_t> ids;
        for (const auto &e : m)
            ids.push_back(e->Id);
        return ids;
    }
};

TEST_F(EventsTest, FirstFormWithoutLastReadSendsDeviceAndTypeConditions) {
    TMarcatges events;
    // The empty third argument means no last read, and the body then carries no datetime
    // condition.
    api.getEvents(response, events, "", kDevice, "4096,4102");
    ASSERT_TRUE(response.ok) << response.message;
    auto req = Last();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/api/events/search");
    // The device id is sent as quoted text but the event types as bare numbers. Member order
    // counts too, because the body is compared as a string.
    EXPECT_EQ(
        req.body,
        R"({"Query":{"limit":3000,"conditions":[{"column":"device_id","operator":0,"values":["541531029"]},)"
        R"({"column":"event_type_id","operator":2,"values":[4096,4102]}],)"
        R"("orders":[{"column":"datetime","descending":false}]}})");
    // Ascending by time: id 2 on 1 May, id 1 on 2 May, id 5 on 5 May. Id 3 has type 4352, which
    // was not asked for.
    EXPECT_EQ(Ids(events), (std::vector<int32_t>{2, 1, 5}));

    const TMarcatge &first = *events[0];
    EXPECT_EQ(first.Datetime, "2024-05-01T08:00:00.00Z");
    EXPECT_EQ(first.ServerDatetime, "2024-05-01T08:00:00.00Z");
    EXPECT_EQ(first.Device.Id, kDevice);
    EXPECT_EQ(first.Device.Name, "BioStation 2 541531029");
    EXPECT_EQ(first.User.Id, "12");
    EXPECT_EQ(first.User.Name, "Ann Smith");
    EXPECT_EQ(first.UserGroup.Id, "1");
    EXPECT_EQ(first.UserGroup.Name, "All Users");
    EXPECT_EQ(first.TnaKey, 3);
    EXPECT_EQ(first.Hint, "12345678901234567890");
    EXPECT_EQ(events[2]->User.Id, ""); // an event without a user
}

TEST_F(EventsTest, FirstFormWithLastReadPutsTheDatetimeConditionFirstAndAppends) {
    TMarcatges events;
    api.getEvents(response, events, "", kDevice, "4352");
    ASSERT_EQ(events.size(), 1u);
    // The last read equals the time of id 1 to the millisecond, and id 1 must not come back, so
    // the comparison is strict. Spaces around the numbers are dropped before the list goes into
    // the body.
    api.getEvents(response, events, "2024-05-02T09:00:00.000Z", kDevice, "4096, 4102 ,4352");
    ASSERT_TRUE(response.ok);
    EXPECT_EQ(
        Last().body,
        R"({"Query":{"limit":3000,"conditions":[{"column":"datetime","operator":5,)"
        R"("values":["2024-05-02T09:00:00.000Z"]},{"column":"device_id","operator":0,"values":["541531029"]},)"
        R"({"column":"event_type_id","operator":2,"values":[4096,4102,4352]}],)"
        R"("orders":[{"column":"datetime","descending":false}]}})");
    // Later than the last read only; the list is not cleared first.
    EXPECT_EQ(Ids(events), (std::vector<int32_t>{3, 3, 5}));
}

TEST_F(EventsTest, SecondFormSendsTheRangeAndTheOrder) {
    TMarcatges events;
    // The upper end is exactly the time of id 3, which is still expected, so the range includes
    // its end. Id 5 falls after it and stays out.
    api.getEvents(response, events, "2024-05-01T00:00:00.000Z", "2024-05-03T07:30:00.000Z", kDevice,
                  "4096,4102,4352", true);
    ASSERT_TRUE(response.ok);
    EXPECT_EQ(Last().body, R"({"Query":{"limit":3000,"conditions":[{"column":"datetime","operator":3,)"
                           R"("values":["2024-05-01T00:00:00.000Z","2024-05-03T07:30:00.000Z"]},)"
                           R"({"column":"device_id","operator":0,"values":["541531029"]},)"
                           R"({"column":"event_type_id","operator":2,"values":[4096,4102,4352]}],)"
                           R"("orders":[{"column":"datetime","descending":true}]}})");
    EXPECT_EQ(Ids(events), (std::vector<int32_t>{3, 1, 2}));

    events.clear();
    api.getEvents(response, events, "2024-05-01T00:00:00.000Z", "2024-06-01T00:00:00.000Z", kDevice, "",
                  false);
    // An empty type list is not an error and does not mean all types: it is sent as an empty
    // array, for which the simulator selects nothing.
    EXPECT_NE(Last().body.find(R"({"column":"event_type_id","operator":2,"values":[]})"), std::string::npos);
    EXPECT_TRUE(events.empty());
}

// The event type list can only ever become a list of numbers: anything else fails before sending.
TEST_F(EventsTest, AnEventTypeListThatIsNotWholeNumbersFailsBeforeSending) {
    // Empty entries, inner spaces, fractions and brackets are refused alike. The third text would
    // close the array and open another one if it were copied into the body as it stands.
    for (const char *bad : {"4096,", "4096]", "1],[\"x\"", "abc", "4096 4102", ",", "1.5", "4096,,4102"}) {
        TMarcatges events;
        std::string message = ErrorOf([&] { api.getEvents(response, events, "", kDevice, bad); });
        EXPECT_NE(message.find(std::string("in the event type list '") + bad + "'"), std::string::npos)
            << message;
        // The range texts are not dates either, yet the type list is what the error must name.
        message = ErrorOf([&] { api.getEvents(response, events, "a", "b", kDevice, bad, false); });
        EXPECT_NE(message.find("Invalid event type '"), std::string::npos) << message;
    }
    EXPECT_EQ(ErrorOf([&] {
                  TMarcatges events;
                  api.getEvents(response, events, "", kDevice, "4096,x1");
              }),
              "Invalid event type 'x1' in the event type list '4096,x1'");
    EXPECT_TRUE(sim.Requests().empty());
}

TEST_F(EventsTest, RefusedRepliesAddNothingAndBadRowsFail) {
    TMarcatges events;
    // A 400 with a result code is reported through the response, without an exception; the 503 at
    // the end of this test throws instead.
    FailOnce("POST", "events/search", 400, "305");
    api.getEvents(response, events, "", kDevice, "4096");
    EXPECT_FALSE(response.ok);
    EXPECT_EQ(response.code, "305");
    EXPECT_TRUE(events.empty());

    // Rows of a refused reply are not read; a real server's empty collection is "rows":"".
    ReplyOnce("POST", "events/search",
              R"({"EventCollection":{"rows":[{"id":"1"}]},"Response":{"code":"1"}})");
    api.getEvents(response, events, "", kDevice, "4096");
    EXPECT_TRUE(events.empty());
    api.getEvents(response, events, "", "nodevice", "4096");
    EXPECT_TRUE(response.ok);
    EXPECT_TRUE(events.empty());

    // The failing row stays in the list, partly loaded, behind the rows before it.
    ReplyOnce(
        "POST", "events/search",
        R"({"EventCollection":{"rows":[{"id":"1"},{"hint":"9","id":"x"},{"id":"3"}]},"Response":{"code":"0"}})");
    // Members load in the order they are sent: in the second row the hint is stored before the id
    // fails, and the third row is not reached.
    EXPECT_EQ(ErrorOf([&] { api.getEvents(response, events, "", kDevice, "4096"); }),
              "'x' is not a valid integer value");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]->Hint, "9");

    FailEvery("POST", "events/search", 503);
    EXPECT_EQ(ErrorOf([&] { api.getEvents(response, events, "", kDevice, "4096"); }),
              "HTTPProtocolError:503");
}

TEST_F(EventsTest, EventTypesKeepNamesContainingAFilterTextOnceInServerOrder) {
    sim.Seed(R"J({"event_types":[
        {"code":1,"name":"Door opened","description":"d1","alertable":true,"enable_alert":false},
        {"code":2,"name":"Identify success"},
        {"code":3,"name":"Verify success (card)","enable_alert":true},
        {"code":4,"name":"DOOR_LOCKED"},
        {"code":5,"name":"Door Verify"},
        {"code":6,"name":"verify fail"}]})J");

    TEventTypes types;
    // Matching is by case-sensitive substring. "Door Verify" matches two filters but is added
    // once, "DOOR_LOCKED" and "verify fail" match neither, and the empty filter must not act as
    // one that matches every name.
    auto doc = api.getEventTypesList(response, types, {"Door", "", "Verify"});
    ASSERT_TRUE(response.ok);
    ASSERT_TRUE(doc);
    EXPECT_EQ(Last().path, "/api/event_types");
    EXPECT_EQ(Last().method, "GET");
    std::vector<int32_t> codes;
    for (const auto &t : types.eventTypes)
        codes.push_back(t->Code);
    EXPECT_EQ(codes, (std::vector<int32_t>{1, 3, 5}));
    EXPECT_EQ(types.eventTypes[0]->Name, "Door opened");
    EXPECT_EQ(types.eventTypes[0]->Description, "d1");
    // The reply spells this member "alertable"; it lands in Alterable.
    EXPECT_TRUE(types.eventTypes[0]->Alterable);
    EXPECT_FALSE(types.eventTypes[0]->EnableAlert);
    EXPECT_TRUE(types.eventTypes[1]->EnableAlert);
    // The returned document is the full reply: it still counts six types although three were kept.
    EXPECT_EQ(json::ValueText((*doc)["EventTypeCollection"]["total"]), "6");

    TEventTypes none;
    // Without a usable filter nothing is kept, rather than everything.
    api.getEventTypesList(response, none, {});
    api.getEventTypesList(response, none, {""});
    EXPECT_TRUE(none.eventTypes.empty());

    FailOnce("GET", "event_types", 400, "1");
    EXPECT_FALSE(api.getEventTypesList(response, none, {"Door"}));
    EXPECT_FALSE(response.ok);
    EXPECT_TRUE(none.eventTypes.empty());

    // Rows without a name are passed over.
    ReplyOnce(
        "GET", "event_types",
        R"({"EventTypeCollection":{"rows":[{"code":"7"},{"code":"8","name":"Door"}]},"Response":{"code":"0"}})");
    api.getEventTypesList(response, none, {"Door"});
    ASSERT_EQ(none.eventTypes.size(), 1u);
    EXPECT_EQ(none.eventTypes[0]->Code, 8);
}

} // namespace
