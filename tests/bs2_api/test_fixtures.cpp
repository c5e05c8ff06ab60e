// The client reads every example reply of a real server (the fixtures beside the API notes), in
// both dialects, with the HTTP status a real server answers it with: typed and all-string rows,
// dates with and without fraction and zone, "rows" as "", "Response" with or without a message.
#include "Bs2SimFixture.h"
#include "bs2_api/BS2_API2_CustomTypes.h"
#include "bs2_api/BS2_API_CustomTypes.h"
#include "support/TestSupport.h"

#include "Generics/DateTime.h"

#include <functional>

namespace {

using bs2test::ErrorOf;

std::string Example(const std::string &name) {
    const auto file = testsupport::SourceDir().parent_path() / "shared" / "biostar2" / "fixtures" / name;
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
        ADD_FAILURE() << "no example reply " << file.string();
        return "{}";
    }
    return testsupport::ReadFileText(file);
}

std::string Users(const TUsers &users) {
    std::string out;
    for (const auto &u : users.user)
        out += u->UserId + ":" + u->Name + ":" + u->UserGroup.Id + ":" + u->Disabled + ":" +
               dt::FormatIsoUtc(u->ExpiryDatetime) + ":" + std::to_string(u->CardCount) + " ";
    return out;
}

struct ExampleCase {
    const char *fixture;
    const char *method;
    const char *path; // below /api/, as a fault matches it
    int status;
    // Calls the client and tells what it read.
    std::function<std::string(TDM_BS2API &, TResponse &)> read;
    std::string expected;
};

void PrintTo(const ExampleCase &c, std::ostream *os) {
    *os << c.fixture;
}

class ExampleReplies : public bs2test::SimTest, public ::testing::WithParamInterface<ExampleCase> {};

TEST_P(ExampleReplies, AreReadInTheirOwnShape) {
    const auto &c = GetParam();
    LogIn();
    ReplyOnce(c.method, c.path, Example(c.fixture), c.status);
    EXPECT_EQ(c.read(api, response), c.expected);
}

std::string Status(const TResponse &r) {
    return (r.ok ? "ok " : "refused ") + r.code;
}

const ExampleCase kExamples[] = {
    {"users_search_ok.json", "POST", "v2/users/search", 200,
     [](TDM_BS2API &api, TResponse &r) {
         TUsers users;
         api.getUsersList(r, users, std::string());
         return Status(r) + " " + Users(users) + users.user[0]->CampsAfegits[0]->Id;
     },
     "ok 0 1207:Dana Kowalski:1012:false:2030-12-31T23:59:00.000Z:1 "
     "1209::1012:true:2025-06-30T23:59:59.000Z:0 Badge Ref"},
    {"users_search_ok_legacy_typing.json", "POST", "v2/users/search", 200,
     [](TDM_BS2API &api, TResponse &r) {
         TUsers users;
         api.getUsersList(r, users, std::string());
         return Status(r) + " " + Users(users);
     },
     "ok 0 1207:Dana Kowalski:1012:false:2030-12-31T23:59:00.000Z:0 "},
    {"users_list_ok.json", "GET", "users", 200,
     [](TDM_BS2API &api, TResponse &r) {
         TUsers users;
         api.getUsersParamsList(r, users, "limit=0&group_id=1012");
         return Status(r) + " " + Users(users) + users.user[0]->Email;
     },
     "ok 0 1207:Dana Kowalski:1012:false:2030-12-31T23:59:00.000Z:1 "
     "1209::1012:true:2025-06-30T23:59:59.000Z:0 dana@example.invalid"},
    {"users_list_empty.json", "GET", "users", 200,
     [](TDM_BS2API &api, TResponse &r) {
         TUsers users;
         auto doc = api.getUsersList(r, users, 7);
         return Status(r) + " [" + Users(users) + "]";
     },
     "ok 0 []"},
    {"user_get_ok.json", "GET", "users/*", 200,
     [](TDM_BS2API &api, TResponse &r) {
         TUser u;
         api.getUser(r, u, "1207");
         return Status(r) + " " + u.UserId + " " + u.UserGroup.Name + " " + u.Cards[0]->Id + "/" +
                u.Cards[0]->CardId + " " + u.CampsAfegits[0]->Id + "=" + u.CampsAfegits[0]->Name + " " +
                dt::FormatIsoUtc(u.StartDatetime);
     },
     "ok 0 1207 Night Shift 57/90210417 Badge Ref=BR-7731 2001-01-01T00:00:00.000Z"},
    {"user_get_missing.json", "GET", "users/*", 400,
     [](TDM_BS2API &api, TResponse &r) {
         TUser u;
         api.getUser(r, u, "4242");
         return Status(r) + " [" + u.UserId + "]";
     },
     "refused 201 []"},
    {"user_get_missing.json", "GET", "users/*", 404,
     [](TDM_BS2API &api, TResponse &r) {
         TUser u;
         api.getUser(r, u, "4242");
         return Status(r) + " [" + u.UserId + "]";
     },
     "refused 201 []"},
    {"user_create_ok.json", "POST", "users", 200,
     [](TDM_BS2API &api, TResponse &r) {
         TUser u;
         u.UserId = "1208";
         u.UserGroup.Id = "1";
         api.addUser(r, u);
         return Status(r);
     },
     "ok 0"},
    {"user_create_duplicate.json", "POST", "users", 400,
     [](TDM_BS2API &api, TResponse &r) {
         TUser u;
         u.UserId = "1207";
         u.UserGroup.Id = "1";
         api.addUser(r, u);
         return Status(r);
     },
     "refused 9999"},
    {"user_update_pin_blocked.json", "PUT", "users/*", 200,
     [](TDM_BS2API &api, TResponse &r) {
         api.putUser(r, "1207", "pin", "1234");
         return Status(r) + " " + r.message.substr(0, 6);
     },
     "refused 346 Remove"},
    {"user_delete_missing.json", "DELETE", "users", 400,
     [](TDM_BS2API &api, TResponse &r) {
         api.delUser(r, "4242");
         return Status(r);
     },
     "refused 201"},
    {"user_groups_search_ok.json", "POST", "v2/user_groups/search", 200,
     [](TDM_BS2API &api, TResponse &r) {
         TUserGroups groups;
         api.getUserGroups(r, groups);
         std::string out = Status(r);
         for (const auto &g : groups.userGroup)
             out += " " + g->Id + ":" + g->Name;
         return out;
     },
     "ok 0 1:All Users 1011:Contractors"},
    {"user_groups_get_ok.json", "GET", "user_groups", 200,
     [](TDM_BS2API &api, TResponse &r) {
         T2UserGroups groups;
         api.BS2_getUserGroups(r, groups);
         std::string out = Status(r);
         for (const auto &g : groups.userGroup)
             out += " " + g->Id + "<" + g->ParentId + "@" + std::to_string(g->Depth);
         return out;
     },
     "ok 0 1<1@0 1011<1@1 1012<1011@2"},
    {"user_group_create_ok.json", "POST", "user_groups", 200,
     [](TDM_BS2API &api, TResponse &r) {
         const json::Value &reply = api.addUserGroups(r, "Day Shift", "1011");
         return Status(r) + " " + json::ValueText(*json::FindPath(reply, "UserGroupCollection.total"));
     },
     "ok 0 1"},
    {"user_group_create_duplicate.json", "POST", "user_groups", 400,
     [](TDM_BS2API &api, TResponse &r) {
         api.addUserGroups(r, "Contractors", "1");
         return Status(r);
     },
     "refused 9999"},
    {"cards_get_ok.json", "GET", "cards", 200,
     [](TDM_BS2API &api, TResponse &r) {
         TCard card;
         auto row = api.getCard(r, card, "90210417");
         return Status(r) + " " + card.Id + " " + card.UserId + " " + (card.IsAssigned ? "assigned" : "free");
     },
     "ok 0 57 1207 assigned"},
    {"cards_get_empty.json", "GET", "cards", 200,
     [](TDM_BS2API &api, TResponse &r) {
         int32_t total = -1;
         api.getCards(r, total, 0, 200);
         return Status(r) + " " + std::to_string(total);
     },
     "ok 0 0"},
    {"events_search_ok.json", "POST", "events/search", 200,
     [](TDM_BS2API &api, TResponse &r) {
         TMarcatges events;
         api.getEvents(r, events, "", "546832011", "4102");
         std::string out = Status(r);
         for (const auto &e : events)
             out += " " + std::to_string(e->Id) + ":" + e->User.Id + ":" + e->Datetime;
         return out;
     },
     "ok 0 410552:1207:2024-05-02T06:41:07.00Z 410553::2024-05-02T06:43:55.00Z"},
    {"doors_search_ok.json", "POST", "v2/doors/search", 200,
     [](TDM_BS2API &api, TResponse &r) {
         TIdNames doors;
         api.DoorList(r, doors);
         return Status(r) + " " + doors[0]->Id + ":" + doors[0]->Name;
     },
     "ok 0 4:Loading Bay"},
    {"door_open_partial.json", "POST", "doors/open", 200,
     [](TDM_BS2API &api, TResponse &r) {
         const json::Value &reply = api.DoorOpen(r, 7);
         return Status(r) + " " + json::ValueText(reply["DoorResponse"]["rows"][1]["code"]);
     },
     "refused 5 1001"},
    {"devices_get_ok.json", "GET", "devices", 200,
     [](TDM_BS2API &api, TResponse &r) {
         TDevices devices;
         api.getDevicesList(r, devices);
         return Status(r) + " " + devices.device[0]->Id + ":" + std::to_string(devices.device[0]->Status);
     },
     "ok 0 546832011:1"},
    {"event_types_get_ok.json", "GET", "event_types", 200,
     [](TDM_BS2API &api, TResponse &r) {
         TEventTypes types;
         api.getEventTypesList(r, types, {"VERIFY", "DENIED"});
         std::string out = Status(r);
         for (const auto &t : types.eventTypes)
             out += " " + std::to_string(t->Code) + (t->Alterable ? "!" : "");
         return out;
     },
     "ok 0 4096 6400!"},
    {"wiegand_formats_get_ok.json", "GET", "cards/wiegand_formats", 200,
     [](TDM_BS2API &api, TResponse &r) {
         TWiegandFormats formats;
         api.getWiegandFormats(r, formats);
         return Status(r) + " " + formats.wiegandFormat[1]->Id + ":" +
                std::to_string(formats.wiegandFormat[1]->Length);
     },
     "ok 0 5:34"},
    {"permission_denied.json", "GET", "devices", 403,
     [](TDM_BS2API &api, TResponse &r) { return ErrorOf([&] { api.getDevices(r); }); },
     "HTTPProtocolError:403"},
    {"not_supported_trailing_slash.json", "GET", "users/*", 400,
     [](TDM_BS2API &api, TResponse &r) {
         TUser u;
         api.getUser(r, u, "x");
         return Status(r);
     },
     "refused 103"},
    {"json_parse_error.json", "POST", "users", 400,
     [](TDM_BS2API &api, TResponse &r) {
         TUser u;
         u.UserId = "1";
         u.UserGroup.Id = "1";
         api.addUser(r, u);
         return Status(r);
     },
     "refused 700"},
};

INSTANTIATE_TEST_SUITE_P(Examples, ExampleReplies, ::testing::ValuesIn(kExamples), [](const auto &info) {
    std::string name = info.param.fixture;
    return name.substr(0, name.find('.')) + "_" + std::to_string(info.param.status);
});

class Examples : public bs2test::SimTest {};

// The login replies: all strings, and the one that repeats keys.
TEST_F(Examples, LoginExamplesAreAcceptedAndAWrongPasswordIsNot) {
    for (const char *fixture : {"login_ok.json", "login_ok_duplicate_keys.json"}) {
        ReplyOnce("POST", "login", Example(fixture));
        api.Login(response, sim.BaseUrl(), "admin", "admin");
        EXPECT_TRUE(response.ok) << fixture;
    }
    ReplyOnce("POST", "login", Example("login_bad_password.json"), 400);
    EXPECT_EQ(ErrorOf([&] { api.Login(response, sim.BaseUrl(), "admin", "admin"); }), "Invalid Login");
    EXPECT_EQ(response.code, "101");
}

// Both session ends renew the session and repeat the request.
TEST_F(Examples, BothSessionEndsRenewTheSession) {
    LogIn();
    for (const char *fixture : {"session_missing.json", "session_expired.json"}) {
        ReplyOnce("GET", "devices", Example(fixture), 401);
        api.getDevices(response);
        EXPECT_TRUE(response.ok) << fixture;
    }
    EXPECT_EQ(api.SessionRenewals(), 2);
}

// A server that times sessions out after a few requests, with either code, or keeps one session
// at a time: every request still gets its answer, through a new login.
TEST_F(Examples, SessionsThatEndAreRenewedWhateverTheirCode) {
    for (const char *code : {"11", "10"}) {
        SCOPED_TRACE(code);
        sim.SetSwitches(bs2sim::Switches::Parse(std::string("session-requests=2,session-end-code=") + code));
        LogIn();
        const int before = api.SessionRenewals();
        for (int i = 0; i < 6; ++i) {
            api.getDevices(response);
            EXPECT_TRUE(response.ok) << i;
        }
        EXPECT_EQ(api.SessionRenewals() - before, 2);
    }
    sim.SetSwitches(bs2sim::Switches::Parse("one-session=on"));
    TDM_BS2API other;
    other.Login(response, sim.BaseUrl(), "admin", "admin");
    ASSERT_TRUE(response.ok);
    const int before = api.SessionRenewals();
    api.getDevices(response);
    EXPECT_TRUE(response.ok);
    EXPECT_EQ(api.SessionRenewals() - before, 1) << "the other login ended this session";
}

} // namespace
