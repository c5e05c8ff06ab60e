// Users and user groups of the BioStar 2 client against the simulator: request bodies as
// text, replies in the string-typed and the typed forms, list decoding and error messages.
#include "Bs2SimFixture.h"

#include "Generics/DateTime.h"
#include "Generics/StrUtils.h"
#include "bs2_api/BS2_API2_CustomTypes.h"
#include "bs2_api/BS2_API_CustomTypes.h"

#include <gtest/gtest.h>

using bs2test::ErrorOf;
using bs2test::SimTest;

namespace {

// Both dates lie between 2001 and 2030, the years the client leaves unclamped, so they come back
// as given. Group 1 is the top group, "All Users".
bs2sim::SimUser MakeUser(const std::string &id, const std::string &name, int group = 1) {
    bs2sim::SimUser u;
    u.userId = id;
    u.name = name;
    u.groupId = group;
    u.email = id + "@example.com";
    u.phone = "+34600000000";
    u.start = dt::Make(2020, 3, 1, 8, 30);
    u.expiry = dt::Make(2029, 6, 30, 23, 59);
    return u;
}

class UsersTest : public SimTest {
protected:
    // The group comes first because its id goes into user 12. User 7 stays directly in group 1, so
    // a list of acme gives one user and a list of group 1 gives two.
    void SetUp() override {
        SimTest::SetUp();
        acme = sim.AddGroup("ACME");
        sim.PutUser(MakeUser("12", "Ann Smith", acme));
        sim.PutUser(MakeUser("7", "Bob Jones"));
        LogIn();
    }
    int acme = 0;
};

// --- Searches and lists -------------------------------------------------------------------------

TEST_F(UsersTest, SearchByTextSendsTheSearchBodyAndReadsTypedRows) {
    // A text argument picks the search by POST; an int picks the list by group. The quote in the
    // text shows that the body is escaped as JSON.
    const json::Value &jv = api.getUsers(response, "a\"b");
    EXPECT_TRUE(response.ok);
    auto req = Last();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/api/v2/users/search");
    EXPECT_EQ(req.body, R"({"limit":0,"search_text":"a\"b","user_group_id":"1","order_by":"name:false"})");
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
    // The search reply is typed, with total as a number; the GET list gives the same member as a
    // string.
    EXPECT_TRUE(json::FindPath(jv, "UserCollection.total")->IsNumber());

    TUsers users;
    auto doc = api.getUsersList(response, users, "");
    ASSERT_TRUE(response.ok);
    ASSERT_TRUE(doc);
    ASSERT_EQ(users.user.size(), 2u);
    // Sorted by name, "Ann Smith" precedes "Bob Jones", so user 12 is at index 0 and user 7 at
    // index 1.
    const TUser &ann = *users.user[0]; // ordered by name
    EXPECT_EQ(ann.UserId, "12");
    EXPECT_EQ(ann.Name, "Ann Smith");
    EXPECT_EQ(ann.UserGroup.Id, std::to_string(acme));
    EXPECT_EQ(ann.UserGroup.Name, "ACME");
    EXPECT_EQ(ann.Disabled, "false");
    EXPECT_EQ(ann.StartDatetime, dt::Make(2020, 3, 1, 8, 30));
    EXPECT_EQ(ann.ExpiryDatetime, dt::Make(2029, 6, 30, 23, 59));
    EXPECT_EQ(ann.Email, "12@example.com");
    EXPECT_EQ(users.user[1]->UserId, "7");
    // The returned document is the caller's and holds the reply.
    EXPECT_EQ(json::FindPath(*doc, "UserCollection.total")->GetInt(), 2);
}

TEST_F(UsersTest, ListByGroupReadsStringTypedRowsWithTwoFractionDigits) {
    TUsers users;
    // The int overload. Limit 0 goes into the query, and the result is expected to hold every
    // member of the group.
    auto doc = api.getUsersList(response, users, acme);
    auto req = Last();
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.path, "/api/users");
    EXPECT_EQ(req.query, "limit=0&group_id=" + std::to_string(acme));
    EXPECT_EQ(req.body, "");
    ASSERT_TRUE(response.ok);
    ASSERT_EQ(users.user.size(), 1u);
    EXPECT_EQ(users.user[0]->UserId, "12");
    EXPECT_EQ(users.user[0]->ExpiryDatetime, dt::Make(2029, 6, 30, 23, 59));
    EXPECT_TRUE(json::FindPath(*doc, "UserCollection.total")->IsString());
    // This list writes dates with two fraction digits, ".00Z", where the client sends three. The
    // decoded expiry above shows that both lengths are understood.
    EXPECT_NE(json::ToText(*doc).find("\"2029-06-30T23:59:00.00Z\""), std::string::npos);

    const json::Value &raw = api.getUsers(response, acme);
    EXPECT_TRUE(response.ok);
    EXPECT_EQ(json::ValueText(*json::FindPath(raw, "UserCollection.total")), "1");
    EXPECT_EQ(json::ValueText(raw["UserCollection"]["rows"][0]["user_group_id"]["id"]), std::to_string(acme));

    // Appends; group 1 lists every user below it.
    api.getUsersList(response, users, 1);
    // The list already held user 12; group 1 adds users 12 and 7, which makes 3, with user 12
    // present twice.
    EXPECT_EQ(users.user.size(), 3u);
}

TEST_F(UsersTest, EmptyListsInEveryShapeGiveNoUsers) {
    int empty = sim.AddGroup("Empty");
    TUsers users;
    api.getUsersList(response, users, empty); // "rows":"" with "total":"0"
    EXPECT_TRUE(response.ok);
    // The shapes are: an empty string for rows despite a total of 5, no rows, a string for the
    // whole collection, rows that are not objects, and no collection. All of them must count as a
    // success with nothing to read.
    for (const char *body :
         {R"({"UserCollection":{"rows":"","total":"5"},"Response":{"code":"0"}})",
          R"({"UserCollection":{"total":"0"},"Response":{"code":"0"}})",
          R"({"UserCollection":"","Response":{"code":"0"}})",
          R"({"UserCollection":{"rows":[1,"x",null,[]],"total":"4"},"Response":{"code":"0"}})",
          R"({"Response":{"code":"0"}})"}) {
        // A canned reply serves one request, so it is set again before each of the three list
        // calls.
        ReplyOnce("GET", "users", body);
        api.getUsersList(response, users, 1);
        EXPECT_TRUE(response.ok) << body;
        ReplyOnce("GET", "users", body);
        api.getUsersParamsList(response, users, "limit=0");
        EXPECT_TRUE(response.ok) << body;
        ReplyOnce("POST", "v2/users/search", body);
        api.getUsersList(response, users, "x");
        EXPECT_TRUE(response.ok) << body;
    }
    // The lists append to the same object, so this one check at the end covers every call above.
    EXPECT_TRUE(users.user.empty());
}

TEST_F(UsersTest, RefusedListReturnsANewEmptyObjectAndAddsNoUser) {
    TUsers users;
    // The reply carries a row along with its refusal code, to show that a refused list is not read
    // at all.
    ReplyOnce(
        "GET", "users",
        R"({"UserCollection":{"rows":[{"user_id":"1"}],"total":"1"},"Response":{"code":"5","message":"no"}})");
    auto doc = api.getUsersList(response, users, 1);
    EXPECT_FALSE(response.ok);
    EXPECT_EQ(response.code, "5");
    // A refusal gives an empty object, not null, so callers may look at the document without
    // testing it first.
    ASSERT_TRUE(doc);
    EXPECT_TRUE(doc->IsObject());
    EXPECT_EQ(doc->MemberCount(), 0u);
    EXPECT_TRUE(users.user.empty());

    // A refusal of the simulator itself: an invalid parameter.
    doc = api.getUsersParamsList(response, users, "limit=-1");
    EXPECT_EQ(response.code, "30");
    EXPECT_EQ(doc->MemberCount(), 0u);
    EXPECT_TRUE(users.user.empty());

    // An unknown group is a success without users.
    doc = api.getUsersList(response, users, 999);
    EXPECT_TRUE(response.ok);
    EXPECT_TRUE(users.user.empty());
}

TEST_F(UsersTest, ListRowsNeverCarryThePhoto) {
    // Both rows carry a photo and the list drops it. getUser is the call that loads one.
    ReplyOnce("GET", "users",
              R"({"UserCollection":{"rows":[{"user_id":"1","photo":"AAA"},{"user_id":"2","photo":"BBB"}],)"
              R"("total":"2"},"Response":{"code":"0"}})");
    TUsers users;
    api.getUsersList(response, users, 1);
    ASSERT_EQ(users.user.size(), 2u);
    EXPECT_EQ(users.user[0]->Photo, "");
    EXPECT_EQ(users.user[1]->Photo, "");
}

TEST_F(UsersTest, LoadErrorInAListFailsAndKeepsWhatWasAppended) {
    ReplyOnce(
        "GET", "users",
        R"({"UserCollection":{"rows":[{"user_id":"1"},{"user_id":"2","card_count":"many"},{"user_id":"3"}],)"
        R"("total":"3"},"Response":{"code":"0"}})");
    TUsers users;
    // The second row has a card_count that is not a number, so decoding throws in the middle of
    // the list.
    std::string msg = ErrorOf([&] { api.getUsersList(response, users, 1); });
    EXPECT_EQ(msg.substr(0, 1), "1") << "the by-group list prefixes its errors with 1";
    EXPECT_NE(msg.find("many"), std::string::npos) << msg;
    // Row 1 is complete. Row 2 was appended before its card_count was decoded and keeps the id
    // read until then. Row 3 is not reached.
    ASSERT_EQ(users.user.size(), 2u);
    EXPECT_EQ(users.user[1]->UserId, "2");
}

TEST_F(UsersTest, ByGroupListErrorsArePrefixedWithOne) {
    TUsers users;
    // Stays in force for further requests, unlike FailOnce. The two lists use different endpoints,
    // so each needs its own fault.
    FailEvery("GET", "users", 500);
    EXPECT_EQ(ErrorOf([&] { api.getUsersList(response, users, 1); }), "1HTTPProtocolError:500");
    FailEvery("POST", "v2/users/search", 500);
    // The search has no "1" in front, so the prefix tells which of the two lists failed.
    EXPECT_EQ(ErrorOf([&] { api.getUsersList(response, users, "x"); }), "HTTPProtocolError:500");
}

TEST_F(UsersTest, ParamsListSendsTheQueryUnchangedAndReadsRowsWhenTotalIsPositive) {
    sim.PutUser(MakeUser("30", "Carla Diaz"));
    TUsers users;
    // By user_id the users are 7, 12 and 30, in numeric order; as text, 7 would come last. Offset
    // 1 skips 7 and limit 2 takes 12 and 30.
    api.getUsersParamsList(response, users, "limit=2&offset=1&order_by=user_id:false");
    auto req = Last();
    EXPECT_EQ(req.path, "/api/users");
    EXPECT_EQ(req.query, "limit=2&offset=1&order_by=user_id:false");
    ASSERT_TRUE(response.ok);
    ASSERT_EQ(users.user.size(), 2u);
    EXPECT_EQ(users.user[0]->UserId, "12");
    EXPECT_EQ(users.user[1]->UserId, "30");

    // Lower-case "bob" finds "Bob Jones": the simulator's search ignores case.
    const json::Value &raw = api.getUsersParams(response, "search_text=bob");
    EXPECT_TRUE(response.ok);
    EXPECT_EQ(json::ValueText(*json::FindPath(raw, "UserCollection.total")), "1");
}

TEST_F(UsersTest, ParamsListWithABadTotalFailsWithTheComposedMessage) {
    const std::string body = R"({"UserCollection":{"total":"abc","rows":[]},"Response":{"code":"0"}})";
    ReplyOnce("GET", "users", body);
    TUsers users;
    std::string msg = ErrorOf([&] { api.getUsersParamsList(response, users, "limit=5"); });
    // The message is made of the URL, the reply body and the error, with a line break after each
    // of the first two.
    std::string head = api.url + "users?limit=5\r\n" + body + "\r\n";
    EXPECT_EQ(msg.substr(0, head.size()), head);
    // The search starts behind the head because the body holds "abc" as well; otherwise the check
    // would pass without the error text naming the value.
    EXPECT_NE(msg.find("abc", head.size()), std::string::npos) << msg;
    EXPECT_TRUE(users.user.empty());

    FailEvery("GET", "users", 503);
    msg = ErrorOf([&] { api.getUsersParamsList(response, users, "limit=5"); });
    // On a failed status the body part is empty, which leaves the two line breaks next to each
    // other.
    EXPECT_EQ(msg, api.url + "users?limit=5\r\n\r\nHTTPProtocolError:503");
}

// --- One user -------------------------------------------------------------------------------------

TEST_F(UsersTest, GetUserLoadsTheWholeUserWithPhotoAndCards) {
    auto u = MakeUser("40", "Dana Ruiz", acme);
    u.photo = "iVBORw0KGgo=";
    u.cards = {"5", "6"};
    u.disabled = true;
    sim.PutUser(u);

    TUser usr;
    // Filled in beforehand to show that the loaded record replaces it; the last check expects the
    // address from the reply.
    usr.Email = "kept@example.com";
    const json::Value &jv = api.getUser(response, usr, "40");
    EXPECT_TRUE(response.ok);
    EXPECT_EQ(Last().path, "/api/users/40");
    EXPECT_TRUE(json::FindFirst(jv, "User"));
    EXPECT_EQ(usr.UserId, "40");
    EXPECT_EQ(usr.Name, "Dana Ruiz");
    EXPECT_EQ(usr.Disabled, "true");
    EXPECT_EQ(usr.Photo, "iVBORw0KGgo=");
    // Disabled and PhotoExist are texts, "true" or "false", whereas CardCount is a number and
    // IsAssigned and IsBlocked are real booleans.
    EXPECT_EQ(usr.PhotoExist, "true");
    EXPECT_EQ(usr.CardCount, 2);
    ASSERT_EQ(usr.Cards.size(), 2u);
    EXPECT_EQ(usr.Cards[1]->Id, "6");
    EXPECT_TRUE(usr.Cards[0]->IsAssigned);
    EXPECT_FALSE(usr.Cards[0]->IsBlocked);
    EXPECT_EQ(usr.UserGroup.Id, std::to_string(acme));
    EXPECT_EQ(usr.StartDatetime, dt::Make(2020, 3, 1, 8, 30));
    EXPECT_EQ(usr.Email, "40@example.com");
}

TEST_F(UsersTest, MissingUserIsARefusalThatLeavesTheRecordAlone) {
    TUser usr;
    usr.Name = "unchanged";
    // A refusal is reported through response and does not throw. The record is not touched, so
    // callers must check response.ok before using it.
    api.getUser(response, usr, "404");
    EXPECT_FALSE(response.ok);
    EXPECT_EQ(response.code, "201");
    EXPECT_EQ(usr.UserId, "");
    EXPECT_EQ(usr.Name, "unchanged");

    // An empty id makes a path ending in "/".
    api.getUser(response, usr, "");
    // The simulator gives an empty id another code, 103, than an unknown user, which gets 201.
    EXPECT_EQ(response.code, "103");
}

// One identifier as the caller gives it, and the percent-encoded form expected both in the path
// and in the deletion query.
struct IdCase {
    const char *name;
    const char *id;
    const char *encodedPath;
};

// Built on SimTest, not on UsersTest, so the simulator holds just the two users that the test
// adds, and the test has to log in itself.
class UserIdEncodingTest : public SimTest, public ::testing::WithParamInterface<IdCase> {};

TEST_P(UserIdEncodingTest, IdentifiersCannotChangeThePathOrTheQuery) {
    const auto &c = GetParam();
    sim.PutUser(MakeUser(c.id, "Someone"));
    // The user who would be hit if "x?id=other&y" or "a+other" reached the server unencoded.
    sim.PutUser(MakeUser("other", "Other"));
    LogIn();

    TUser usr;
    api.getUser(response, usr, c.id);
    EXPECT_TRUE(response.ok);
    EXPECT_EQ(usr.UserId, c.id);
    EXPECT_EQ(Last().path, std::string("/api/users/") + c.encodedPath);
    // An unencoded question mark would move the rest of the identifier into the query, so the
    // query must stay empty.
    EXPECT_EQ(Last().query, "");

    api.putUser(response, c.id, "name", "Renamed");
    EXPECT_TRUE(response.ok);
    EXPECT_EQ(sim.FindUser(c.id)->name, "Renamed");

    api.delUser(response, c.id);
    EXPECT_TRUE(response.ok);
    EXPECT_EQ(Last().query, std::string("id=") + c.encodedPath);
    EXPECT_FALSE(sim.FindUser(c.id));
    EXPECT_TRUE(sim.FindUser("other")) << "only the named user is deleted";
}

// The blank must become "%20" and the plus "%2B", because a bare plus separates ids in a deletion.
// "ñ" is two bytes in UTF-8, C3 and B1, hence two escapes.
const IdCase kIdCases[] = {
    {"Digits", "12", "12"},           {"Nif", "12345678Z", "12345678Z"},
    {"Slash", "a/b", "a%2Fb"},        {"QueryChars", "x?id=other&y", "x%3Fid%3Dother%26y"},
    {"Plus", "a+other", "a%2Bother"}, {"Blank", "a b", "a%20b"},
    {"Utf8", "ñ1", "%C3%B11"},        {"Hash", "1#2", "1%232"},
};

// GoogleTest accepts only letters, digits and underscores in a case name, so the names come from
// the table and not from the identifiers.
INSTANTIATE_TEST_SUITE_P(Ids, UserIdEncodingTest, ::testing::ValuesIn(kIdCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(UsersTest, GetUserAsTextReturnsTheUserMember) {
    // This overload has no response argument, so it throws on a refusal, where the one that fills
    // a TUser reports it through response.
    std::string text = api.getUser("12");
    auto doc = json::Parse(text);
    ASSERT_TRUE(doc);
    EXPECT_EQ(json::ValueText(*json::FindFirst(*doc, "user_id")), "12");
    EXPECT_EQ(json::ValueText(*json::FindFirst(*doc, "name")), "Ann Smith");

    const std::string missing =
        R"({"Response":{"code":"201","link":"https://support.supremainc.com/en/support/home","message":"User not found"}})";
    EXPECT_EQ(ErrorOf([&] { api.getUser("404"); }), "ERROR: JSON->" + missing);
    // Code 0 with a null user still counts as a failure: there is no user text to return, so the
    // whole reply goes into the error.
    ReplyOnce("GET", "users/*", R"({"User":null,"Response":{"code":"0"}})");
    EXPECT_EQ(ErrorOf([&] { api.getUser("12"); }), R"(ERROR: JSON->{"User":null,"Response":{"code":"0"}})");
    FailEvery("GET", "users/*", 500);
    EXPECT_EQ(ErrorOf([&] { api.getUser("12"); }), "HTTPProtocolError:500");
}

// --- Creating users -------------------------------------------------------------------------------

TEST_F(UsersTest, AddUserSendsTheNewUserBodyInOrder) {
    TUser usr;
    usr.UserId = "50";
    usr.Name = "Eva Gil";
    // The blanks around the address are deliberate: they must be sent and stored as given, since
    // addUser does not trim the address.
    usr.Email = " eva@example.com ";
    usr.PhoneNumber = "+34 600";
    usr.UserGroup.Id = std::to_string(acme);
    // The last argument is milliseconds, so 6 becomes ".006Z". The expiry below has no seconds and
    // is sent with ":00.000Z".
    usr.StartDatetime = dt::Make(2024, 1, 2, 3, 4, 5, 6);
    usr.ExpiryDatetime = dt::Make(2026, 12, 31, 23, 59);
    // Given out of numeric order to show that the cards are sent and stored in the order of the
    // record.
    for (const char *id : {"9", "3"}) {
        usr.Cards.push_back(std::make_unique<TCard>());
        usr.Cards.back()->Id = id;
    }
    api.addUser(response, usr);
    EXPECT_TRUE(response.ok) << response.message;
    auto req = Last();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/api/users");
    // The comparison is on the exact text, so the order of the members matters too. The group id
    // is a text in the record but a bare number in the body, and disabled is "false" although the
    // test did not set it.
    EXPECT_EQ(req.body,
              R"({"User":{"user_id":"50","name":"Eva Gil","email":" eva@example.com ","phone":"+34 600",)"
              R"("user_group_id":{"id":)" +
                  std::to_string(acme) +
                  R"(},"disabled":"false","start_datetime":"2024-01-02T03:04:05.006Z",)"
                  R"("expiry_datetime":"2026-12-31T23:59:00.000Z","cards":[{"id":"9"},{"id":"3"}]}})");
    auto stored = sim.FindUser("50");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->groupId, acme);
    EXPECT_EQ(stored->email, " eva@example.com ");
    EXPECT_EQ(stored->cards, (std::vector<std::string>{"9", "3"}));
}

struct EmailCase {
    const char *name;
    const char *email;
    bool sent;
};

// Based on UsersTest, so users 12 and 7 exist already and the added user needs another id.
class AddUserEmailTest : public UsersTest, public ::testing::WithParamInterface<EmailCase> {};

TEST_P(AddUserEmailTest, EmailIsSentOnlyWhenItHasText) {
    const auto &c = GetParam();
    TUser usr;
    usr.UserId = "60";
    usr.UserGroup.Id = "1";
    usr.Email = c.email;
    api.addUser(response, usr);
    EXPECT_TRUE(response.ok);
    std::string body = Last().body;
    // Both sides are booleans: the member must be present exactly when the case says so. The body
    // goes into the failure message.
    EXPECT_EQ(body.find("\"email\"") != std::string::npos, c.sent) << body;
    // A record without cards leaves the member out altogether instead of sending an empty array.
    EXPECT_EQ(body.find("\"cards\""), std::string::npos);
}

// Text made up of blanks or a tab counts as empty, so the member is left out as for "".
const EmailCase kEmailCases[] = {
    {"Empty", "", false},
    {"Spaces", "   ", false},
    {"Tab", "\t", false},
    {"Address", "a@b.c", true},
};

INSTANTIATE_TEST_SUITE_P(Emails, AddUserEmailTest, ::testing::ValuesIn(kEmailCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The two dates given, and the texts expected in the body and in the record afterwards.
struct ClampCase {
    const char *name;
    dt::TDateTime start;
    dt::TDateTime expiry;
    const char *sentStart;
    const char *sentExpiry;
};

class DateClampTest : public UsersTest, public ::testing::WithParamInterface<ClampCase> {
protected:
    // Gives "<absent>" for a body that does not parse or lacks the member, so that a wrong body
    // fails as a readable comparison and not through a null pointer.
    std::string Member(const std::string &body, const std::string &key) {
        auto doc = json::Parse(body);
        const json::Value *v = doc ? json::FindPath(*doc, "User." + key) : nullptr;
        return v ? json::ValueText(*v) : "<absent>";
    }
};

TEST_P(DateClampTest, AddUserClampsBothDatesAndTheServerAcceptsThem) {
    const auto &c = GetParam();
    TUser usr;
    usr.UserId = "70";
    usr.UserGroup.Id = "1";
    usr.StartDatetime = c.start;
    usr.ExpiryDatetime = c.expiry;
    api.addUser(response, usr);
    EXPECT_TRUE(response.ok) << response.code << " " << response.message;
    std::string body = Last().body;
    EXPECT_EQ(Member(body, "start_datetime"), c.sentStart);
    EXPECT_EQ(Member(body, "expiry_datetime"), c.sentExpiry);
    // addUser writes the clamped dates back into the caller's record, so what the caller holds
    // afterwards matches what was sent.
    EXPECT_EQ(dt::FormatIsoUtc(usr.StartDatetime), c.sentStart) << "the record keeps the clamped dates";
    EXPECT_EQ(dt::FormatIsoUtc(usr.ExpiryDatetime), c.sentExpiry);
}

TEST_P(DateClampTest, PutUserClampsBothDatesWhateverTheFlags) {
    const auto &c = GetParam();
    TUser usr;
    usr.UserId = "12";
    usr.StartDatetime = c.start;
    usr.ExpiryDatetime = c.expiry;
    // The seven flags stand for name, email, phone, group, disabled, start and expiry, in that
    // order. Here the two dates are sent.
    api.putUser(response, usr, false, false, false, false, false, true, true);
    EXPECT_TRUE(response.ok) << response.code << " " << response.message;
    std::string body = Last().body;
    EXPECT_EQ(Member(body, "start_datetime"), c.sentStart);
    EXPECT_EQ(Member(body, "expiry_datetime"), c.sentExpiry);
    EXPECT_EQ(sim.FindUser("12")->expiry, usr.ExpiryDatetime);
}

// Years 2001 to 2030 pass unchanged, down to the millisecond. An earlier date becomes 2001-01-01
// and a later one 2030-12-31, with the time 00:00 for a start and 23:59 for an expiry. So an
// expiry in 2099 is cut to 2030-12-31T23:59, while 2030-12-31T23:59:59.999 is kept although it is
// later than that.
const ClampCase kClampCases[] = {
    {"NeverSet", dt::Unset(), dt::Unset(), "2001-01-01T00:00:00.000Z", "2001-01-01T23:59:00.000Z"},
    {"Year2000", dt::Make(2000, 12, 31, 23, 59, 59), dt::Make(2000, 6, 1), "2001-01-01T00:00:00.000Z",
     "2001-01-01T23:59:00.000Z"},
    {"Year2001Kept", dt::Make(2001, 1, 1), dt::Make(2001, 1, 1, 0, 1), "2001-01-01T00:00:00.000Z",
     "2001-01-01T00:01:00.000Z"},
    {"Year2030Kept", dt::Make(2030, 12, 31, 10), dt::Make(2030, 12, 31, 23, 59, 59, 999),
     "2030-12-31T10:00:00.000Z", "2030-12-31T23:59:59.999Z"},
    {"Year2031", dt::Make(2031, 1, 1), dt::Make(2031, 1, 1), "2030-12-31T00:00:00.000Z",
     "2030-12-31T23:59:00.000Z"},
    {"OpenEndedCutDate", dt::Make(2024, 5, 1), dt::Make(2099, 12, 31), "2024-05-01T00:00:00.000Z",
     "2030-12-31T23:59:00.000Z"},
};

INSTANTIATE_TEST_SUITE_P(Dates, DateClampTest, ::testing::ValuesIn(kClampCases),
                         [](const auto &info) { return std::string(info.param.name); });

struct NameCase {
    const char *name;
    std::string given;
    std::string stored;
};

class UserNameTest : public UsersTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(UserNameTest, AddAndPutCleanTheNameAndCutItTo48Characters) {
    const auto &c = GetParam();
    TUser usr;
    usr.UserId = "80";
    usr.UserGroup.Id = "1";
    usr.Name = c.given;
    // The record is changed by the call as well, so the cleaned name is checked both in the record
    // and in the simulator.
    api.addUser(response, usr);
    EXPECT_TRUE(response.ok) << response.message;
    EXPECT_EQ(usr.Name, c.stored);
    EXPECT_EQ(sim.FindUser("80")->name, c.stored);

    TUser upd;
    upd.UserId = "12";
    upd.Name = c.given;
    // Just the name flag is set, so the name is the one member of user 12 that changes.
    api.putUser(response, upd, true, false, false, false, false, false, false);
    EXPECT_TRUE(response.ok) << response.message;
    EXPECT_EQ(upd.Name, c.stored);
    EXPECT_EQ(sim.FindUser("12")->name, c.stored);
}

// An apostrophe, dot or double quote becomes one blank each, and blanks are not merged: "J.R.
// Smith" gets two before "Smith". Cleaning comes before the cut: 47 letters and "'.x" become 47
// letters, two blanks and "x", and the cut at 48 leaves one blank at the end, which is not
// trimmed.
const NameCase kNameCases[] = {
    {"Apostrophe", "Sean O'Brien", "Sean O Brien"},
    {"Dots", "J.R. Smith", "J R  Smith"},
    {"DoubleQuote", "Ana \"Nita\" Pérez", "Ana  Nita  Pérez"},
    {"Exactly48", std::string(48, 'a'), std::string(48, 'a')},
    {"LongSpanishName", "María de los Ángeles Fernández-Villaverde y García de la Peña",
     strutil::Utf8Left("María de los Ángeles Fernández-Villaverde y García de la Peña", 48)},
    {"CutAfterCleaning", std::string(47, 'b') + "'.x", std::string(47, 'b') + " "},
};

INSTANTIATE_TEST_SUITE_P(Names, UserNameTest, ::testing::ValuesIn(kNameCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(UsersTest, AddUserRefusalsAreReplies) {
    TUser dup;
    dup.UserId = "12";
    dup.UserGroup.Id = "1";
    api.addUser(response, dup);
    EXPECT_FALSE(response.ok);
    // The simulator answers 202 for an id already in use and 203 for a group it does not have.
    // Both come back as replies, without an exception.
    EXPECT_EQ(response.code, "202");

    TUser lost;
    lost.UserId = "90";
    lost.UserGroup.Id = "999";
    api.addUser(response, lost);
    EXPECT_EQ(response.code, "203");
    EXPECT_FALSE(sim.FindUser("90"));
}

TEST_F(UsersTest, NonNumericGroupIdIsRefusedBeforeSending) {
    // None of these is a whole number that fits: empty, letters, a fraction, a leading blank, and
    // twenty nines, which exceed even 64 bits.
    for (const char *id : {"", "abc", "1.5", " 1", "99999999999999999999"}) {
        // Emptied for each id, so the check at the end of the round sees the requests of that
        // round alone.
        sim.ClearRequests();
        TUser usr;
        usr.UserId = "91";
        usr.UserGroup.Id = id;
        EXPECT_FALSE(ErrorOf([&] { api.addUser(response, usr); }).empty()) << id;
        std::string msg =
            ErrorOf([&] { api.putUser(response, usr, false, false, false, true, false, false, false); });
        // putUser puts the body in square brackets after its errors. The group id fails while the
        // body is still being built, so nothing stands between them.
        EXPECT_EQ(msg.substr(msg.size() - 2), "[]") << "no body was sent: " << msg;
        EXPECT_TRUE(sim.Requests().empty()) << id;
    }
}

// --- Changing and deleting users ------------------------------------------------------------------

TEST_F(UsersTest, PutUserSendsOnlyTheFlaggedMembersButCleansTheRecord) {
    TUser usr;
    usr.UserId = "12";
    usr.Name = "Ann O'Neil";
    usr.PhoneNumber = "+34 (600) 11-22";
    usr.ExpiryDatetime = dt::Make(2031, 3, 3);
    // Just the expiry flag is set, so name and phone must stay out of the body even though the
    // record has both.
    api.putUser(response, usr, false, false, false, false, false, false, true);
    EXPECT_TRUE(response.ok);
    auto req = Last();
    EXPECT_EQ(req.method, "PUT");
    EXPECT_EQ(req.path, "/api/users/12");
    EXPECT_EQ(req.body, R"({"User":{"expiry_datetime":"2030-12-31T23:59:00.000Z"}})");
    // Cleaning does not depend on the flags: the name, the phone and both dates of the record are
    // changed even when they are not sent. The phone keeps its plus and digits, and the start that
    // was not set becomes 2001-01-01.
    EXPECT_EQ(usr.Name, "Ann O Neil");
    EXPECT_EQ(usr.PhoneNumber, "+346001122");
    EXPECT_EQ(usr.StartDatetime, dt::Make(2001, 1, 1));

    auto stored = sim.FindUser("12");
    EXPECT_EQ(stored->name, "Ann Smith") << "members not sent are unchanged";
    EXPECT_EQ(stored->groupId, acme);
    // The expiry given in 2031 is past the last year allowed, so the end of 2030 is stored.
    EXPECT_EQ(stored->expiry, dt::Make(2030, 12, 31, 23, 59));
}

TEST_F(UsersTest, PutUserWithEveryFlagSendsTheFixedOrder) {
    TUser usr;
    usr.UserId = "12";
    usr.Name = "Ann B.";
    usr.Email = "ann@x.org";
    usr.PhoneNumber = "600-1";
    usr.UserGroup.Id = "1";
    usr.Disabled = "true";
    usr.StartDatetime = dt::Make(2022, 2, 2);
    usr.ExpiryDatetime = dt::Make(2023, 3, 3);
    api.putUser(response, usr, true, true, true, true, true, true, true);
    EXPECT_TRUE(response.ok) << response.message;
    // The members follow the order of the flags. Cleaning shows here too: "Ann B." ends in a blank
    // and "600-1" loses its hyphen.
    EXPECT_EQ(Last().body,
              R"({"User":{"name":"Ann B ","email":"ann@x.org","phone":"6001","user_group_id":{"id":1},)"
              R"("disabled":"true","start_datetime":"2022-02-02T00:00:00.000Z",)"
              R"("expiry_datetime":"2023-03-03T00:00:00.000Z"}})");
    auto stored = sim.FindUser("12");
    EXPECT_EQ(stored->groupId, 1);
    EXPECT_TRUE(stored->disabled);
    EXPECT_EQ(stored->phone, "6001");
}

TEST_F(UsersTest, PutUserWithoutFlagsSendsAnEmptyUser) {
    TUser usr;
    usr.UserId = "12";
    api.putUser(response, usr, false, false, false, false, false, false, false);
    EXPECT_TRUE(response.ok);
    // With no flag set the request is still sent, and the simulator accepts it as a change of
    // nothing.
    EXPECT_EQ(Last().body, R"({"User":{}})");
}

TEST_F(UsersTest, PutUserFailuresCarryTheBody) {
    TUser usr;
    usr.UserId = "12";
    usr.Name = "X";
    FailOnce("PUT", "users/*", 500);
    // A failed status throws, and the message ends with the body that was sent.
    EXPECT_EQ(ErrorOf([&] { api.putUser(response, usr, true, false, false, false, false, false, false); }),
              R"(HTTPProtocolError:500[{"User":{"name":"X"}}])");

    // A refusal is a reply, not a failure.
    usr.UserId = "404";
    api.putUser(response, usr, true, false, false, false, false, false, false);
    EXPECT_FALSE(response.ok);
    EXPECT_EQ(response.code, "201");
}

TEST_F(UsersTest, RawPutFormsSendTheirBodies) {
    // With a member name and a value, the client builds the body and escapes the quote.
    api.putUser(response, "12", "email", "new\"@x.org");
    EXPECT_TRUE(response.ok);
    EXPECT_EQ(Last().body, R"({"User":{"email":"new\"@x.org"}})");
    EXPECT_EQ(sim.FindUser("12")->email, "new\"@x.org");

    const std::string body = R"({"User":{"phone":"123","disabled":"true"}})";
    // With a single text, that text is the body and goes out unchanged, so the caller must supply
    // complete JSON.
    api.putUser(response, "12", body);
    EXPECT_TRUE(response.ok);
    EXPECT_EQ(Last().body, body);
    EXPECT_TRUE(sim.FindUser("12")->disabled);

    // The client does not check the text first; the refusal with code 700 comes from the
    // simulator.
    api.putUser(response, "12", "not json");
    EXPECT_FALSE(response.ok);
    EXPECT_EQ(response.code, "700");
}

TEST_F(UsersTest, DelUserDeletesOneUser) {
    api.delUser(response, "7");
    EXPECT_TRUE(response.ok);
    auto req = Last();
    EXPECT_EQ(req.method, "DELETE");
    EXPECT_EQ(req.path, "/api/users");
    // The id travels in the query and not in the path, where getUser and putUser place it.
    EXPECT_EQ(req.query, "id=7");
    EXPECT_FALSE(sim.FindUser("7"));
    EXPECT_TRUE(sim.FindUser("12"));

    // Deleting the same user again is refused like any unknown id, so callers that repeat a
    // deletion must expect code 201.
    api.delUser(response, "7");
    EXPECT_FALSE(response.ok);
    EXPECT_EQ(response.code, "201");
}

// --- User groups ------------------------------------------------------------------------------------

TEST_F(UsersTest, GetUserGroupsReadsTheTypedSearchAndAppends) {
    TUserGroups groups;
    api.getUserGroups(response, groups);
    EXPECT_TRUE(response.ok);
    auto req = Last();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/api/v2/user_groups/search");
    // The search for groups sends an empty object, with no filter or limit.
    EXPECT_EQ(req.body, "{}");
    ASSERT_EQ(groups.userGroup.size(), 2u);
    EXPECT_EQ(groups.userGroup[0]->Id, "1");
    EXPECT_EQ(groups.userGroup[0]->Name, "All Users");
    // Looks a group up by its name and gives the id as text; a name not in the list gives an empty
    // text.
    EXPECT_EQ(groups.FindId("ACME"), std::to_string(acme));

    api.getUserGroups(response, groups);
    EXPECT_EQ(groups.userGroup.size(), 4u) << "a second read lists every group twice";
}

TEST_F(UsersTest, GetUserGroupsFillsTheListEvenWhenRefused) {
    // Holds a refusal, two groups and an entry that is not an object, all in one reply.
    ReplyOnce("POST", "v2/user_groups/search",
              R"({"UserGroupCollection":{"rows":[{"id":5,"name":"A"},"x",{"id":6,"name":"B"}]},)"
              R"("Response":{"code":"9","message":"partial"}})");
    TUserGroups groups;
    api.getUserGroups(response, groups);
    EXPECT_FALSE(response.ok);
    EXPECT_EQ(response.message, "partial");
    // The list of groups is read despite the refusal, unlike the list of users, so a caller must
    // check response.ok and not the number of groups. The entry "x" is passed over.
    ASSERT_EQ(groups.userGroup.size(), 2u);
    EXPECT_EQ(groups.userGroup[1]->Id, "6");
}

TEST_F(UsersTest, LegacyGroupListGivesDepthAndParent) {
    // A group below ACME gives a third level, so depths 0, 1 and 2 can all be checked.
    int child = sim.AddGroup("ACME Sub", acme);
    T2UserGroups groups;
    api.BS2_getUserGroups(response, groups);
    EXPECT_TRUE(response.ok);
    EXPECT_EQ(Last().method, "GET");
    EXPECT_EQ(Last().path, "/api/user_groups");
    // Each parent stands before its child here: the top group, ACME, then the group below it.
    ASSERT_EQ(groups.userGroup.size(), 3u);
    const auto &root = *groups.userGroup[0];
    EXPECT_EQ(root.Id, "1");
    EXPECT_EQ(root.Depth, 0);
    EXPECT_EQ(root.ParentId, "1") << "the top group is its own parent";
    const auto &a = *groups.userGroup[1];
    EXPECT_EQ(a.Id, std::to_string(acme));
    EXPECT_EQ(a.Depth, 1);
    EXPECT_EQ(a.ParentId, "1");
    const auto &sub = *groups.userGroup[2];
    EXPECT_EQ(sub.Id, std::to_string(child));
    EXPECT_EQ(sub.Depth, 2);
    EXPECT_EQ(sub.ParentId, std::to_string(acme));
    EXPECT_EQ(groups.FindId("ACME Sub"), std::to_string(child));
}

TEST_F(UsersTest, AddUserGroupsCreatesBelowTheParent) {
    api.addUserGroups(response, "Contrat\"as", std::to_string(acme));
    EXPECT_TRUE(response.ok) << response.message;
    auto req = Last();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/api/user_groups");
    // The parent id is passed as text and sent as a number, while the quote in the name is
    // escaped.
    EXPECT_EQ(req.body,
              R"({"UserGroup":{"parent_id":{"id":)" + std::to_string(acme) + R"(},"name":"Contrat\"as"}})");
    auto g = sim.FindGroupByName("Contrat\"as");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->parentId, acme);

    api.addUserGroups(response, "Orphan", "999");
    EXPECT_FALSE(response.ok);
    EXPECT_EQ(response.code, "203");

    sim.ClearRequests();
    // "one" cannot be turned into a number, so the call throws before anything is sent. An unknown
    // but numeric parent, as above, is left for the server to refuse.
    EXPECT_FALSE(ErrorOf([&] { api.addUserGroups(response, "Bad", "one"); }).empty());
    EXPECT_TRUE(sim.Requests().empty());
}

// --- A synchroniser's round trip, end to end ------------------------------------------------------

TEST_F(UsersTest, CreateReadChangeDeleteRoundTrip) {
    TUserGroups groups;
    api.getUserGroups(response, groups);
    std::string company = groups.FindId("Contratas Norte");
    // An empty id means that the name is not there yet, which decides whether the group has to be
    // created.
    ASSERT_EQ(company, "");
    api.addUserGroups(response, "Contratas Norte", "1");
    ASSERT_TRUE(response.ok);
    // A fresh list, because reading appends and the first one would then hold the earlier groups
    // twice.
    TUserGroups again;
    api.getUserGroups(response, again);
    company = again.FindId("Contratas Norte");
    ASSERT_FALSE(company.empty());

    TUser add;
    add.UserId = "12345678Z";
    add.Name = "Íñigo O'Donnell";
    add.UserGroup.Id = company;
    // Past the last year the client sends, so the user read back below has 2030-12-31 23:59. The
    // apostrophe in the name comes back as a blank in the same way.
    add.ExpiryDatetime = dt::Make(2099, 12, 31, 23, 59);
    api.addUser(response, add);
    ASSERT_TRUE(response.ok) << response.message;

    TUser read;
    api.getUser(response, read, "12345678Z");
    ASSERT_TRUE(response.ok);
    EXPECT_EQ(read.Name, "Íñigo O Donnell");
    EXPECT_EQ(read.UserGroup.Id, company);
    EXPECT_EQ(read.UserGroup.Name, "Contratas Norte");
    EXPECT_EQ(read.ExpiryDatetime, dt::Make(2030, 12, 31, 23, 59));

    read.ExpiryDatetime = dt::Make(2027, 1, 31, 23, 59);
    // Sends name, group and expiry. Writing back a record just read must leave the name and group
    // as they are.
    api.putUser(response, read, true, false, false, true, false, false, true);
    ASSERT_TRUE(response.ok) << response.message;
    TUser reread;
    api.getUser(response, reread, "12345678Z");
    EXPECT_EQ(reread.ExpiryDatetime, dt::Make(2027, 1, 31, 23, 59));

    api.delUser(response, "12345678Z");
    EXPECT_TRUE(response.ok);
    TUser gone;
    api.getUser(response, gone, "12345678Z");
    EXPECT_EQ(response.code, "201");
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Several requests at once

namespace {

class BatchTest : public SimTest {
protected:
    // One text for each logged request, method and path, with the query after a question mark when
    // there is one.
    std::vector<std::string> Lines() const {
        std::vector<std::string> r;
        for (const auto &q : sim.Requests())
            r.push_back(q.method + " " + q.path + (q.query.empty() ? "" : "?" + q.query));
        return r;
    }
};

} // namespace

// Reads, writes and deletions sent side by side: each result in the order of the calls, with the
// server's code of each; the bodies as the single operations send them.
TEST_F(BatchTest, CallsOfEveryKindComeBackInTheirOrder) {
    LogIn();
    api.SetConnections(4);
    // Creates users 100 to 105; 999 is left out so that one of the reads below is refused.
    for (int i = 0; i < 6; ++i)
        sim.PutUser(MakeUser("10" + std::to_string(i), "User " + std::to_string(i)));
    TUser created, changed;
    created.UserId = "200";
    created.Name = "New. Person";
    created.UserGroup.Id = "1";
    created.ExpiryDatetime = dt::Make(2040, 1, 1);
    changed.UserId = "101";
    changed.Name = "Changed";
    changed.ExpiryDatetime = dt::Make(2031, 5, 1);
    // A read, a refused read, a creation, a change and a deletion, each on different users, so the
    // outcome does not depend on which of the four connections finishes first.
    std::vector<TDM_BS2API::TCall> calls = {
        TDM_BS2API::GetUserCall("100"),
        TDM_BS2API::GetUserCall("999"),
        TDM_BS2API::AddUserCall(created),
        TDM_BS2API::PutUserCall(changed, {.name = true, .expiryDatetime = true}),
        TDM_BS2API::DelUsersCall({"102", "103"}),
    };
    // Checked before Send: building the call already cleans the record, so the caller's TUser
    // changes even if the call is not sent.
    EXPECT_EQ(created.Name, "New  Person") << "the record is prepared as addUser prepares it";
    const auto results = api.Send(calls);
    ASSERT_EQ(results.size(), calls.size());
    // A refusal counts as answered too, so this holds for user 999 as well.
    for (const auto &r : results)
        ASSERT_TRUE(r.sent && r.Answered()) << r.failure;
    EXPECT_TRUE(results[0].response.ok);
    EXPECT_EQ(results[1].response.code, "201");
    // The refusal comes with HTTP status 400, yet it is treated as a reply with a code and not as
    // a failure.
    EXPECT_EQ(results[1].status, 400);
    EXPECT_TRUE(results[2].response.ok);
    EXPECT_TRUE(results[3].response.ok);
    EXPECT_TRUE(results[4].response.ok);
    // Skips two users and takes up to three. After the batch 100, 101, 104, 105 and 200 are left,
    // so the page holds 104, 105 and 200.
    const auto page = api.Send({TDM_BS2API::UsersPageCall(2, 3)});
    ASSERT_TRUE(page[0].Answered()) << page[0].failure;
    std::vector<std::string> ids;
    const int32_t total = TDM_BS2API::UsersPageRows(*page[0].reply, [&](const json::Value &row) {
        ids.push_back(json::ValueText(*json::FindFirst(row, "user_id")));
    });
    // The total counts the users in the whole list, five, not the three rows of this page.
    EXPECT_EQ(total, 5);
    EXPECT_EQ(ids, (std::vector<std::string>{"104", "105", "200"}));
    ASSERT_TRUE(sim.FindUser("200"));
    EXPECT_EQ(sim.FindUser("200")->expiry, dt::Make(2030, 12, 31, 23, 59));
    EXPECT_EQ(sim.FindUser("101")->name, "Changed");
    EXPECT_FALSE(sim.FindUser("102"));
    EXPECT_FALSE(sim.FindUser("103"));
}

TEST_F(BatchTest, ABulkUpdateAnswersEachRowAndIdsOfADeletionAreJoinedByAPlainPlus) {
    LogIn();
    sim.PutUser(MakeUser("1300", "A"));
    sim.PutUser(MakeUser("a+b", "B"));
    TUser one, two;
    one.UserId = "1300";
    one.Name = "It's. Me";
    one.ExpiryDatetime = dt::Make(2026, 1, 1);
    // User 1301 is not in the simulator, so one row of the update succeeds and the other is
    // refused.
    two.UserId = "1301";
    two.Name = "Nobody";
    two.ExpiryDatetime = dt::Make(2026, 1, 1);
    const TDM_BS2API::TCall bulk = TDM_BS2API::PutUsersBulkCall(
        {{&one, {.name = true, .expiryDatetime = true}}, {&two, {.name = true, .expiryDatetime = true}}});
    // Each row carries its user_id, since the request has no single user in its path, and the
    // flagged members after it. The name is cleaned as in putUser.
    EXPECT_EQ(bulk.body,
              R"({"UserCollection":{"rows":[{"user_id":"1300","name":"It s  Me","expiry_datetime":)"
              R"("2026-01-01T00:00:00.000Z"},{"user_id":"1301","name":"Nobody","expiry_datetime":)"
              R"("2026-01-01T00:00:00.000Z"}]}})");
    const auto r = api.Send({bulk});
    ASSERT_TRUE(r[0].Answered()) << r[0].failure;
    // The code of the whole answer is not 0 because one row failed, although the other was stored.
    // The outcome for a user has to be read from its row.
    EXPECT_EQ(r[0].response.code, "1");
    const auto rows = TDM_BS2API::BulkRows(*r[0].reply);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].userId, "1300");
    EXPECT_EQ((*rows)[0].code, "0");
    EXPECT_EQ((*rows)[1].code, "201");
    EXPECT_EQ(sim.FindUser("1300")->name, "It s  Me");
    // An answer that is not a bulk one holds no rows.
    EXPECT_FALSE(TDM_BS2API::BulkRows(*json::Parse(R"({"Response":{"code":"103"}})")));

    // The plus signs that join the ids stay bare, while a plus inside an id becomes "%2B" and a
    // blank "%20", so the server can tell a separator from part of an id.
    EXPECT_EQ(TDM_BS2API::DelUsersCall({"1300", "a+b", "x y"}).path, "users?id=1300+a%2Bb+x%20y");
    sim.ClearRequests();
    const auto d = api.Send({TDM_BS2API::DelUsersCall({"1300", "a+b"})});
    EXPECT_TRUE(d[0].response.ok) << d[0].response.code;
    // Both ids were deleted, which shows that the server read "a%2Bb" as one user and not as two.
    EXPECT_TRUE(sim.Users().empty());
}

// A session that ends while several requests are in flight costs one new login, shared by them
// all; each refused one is then sent once more, and those not sent yet wait for the new login.
TEST_F(BatchTest, OneNewLoginServesEveryRequestTheEndedSessionRefused) {
    LogIn();
    api.SetConnections(4);
    for (int i = 0; i < 8; ++i)
        sim.PutUser(MakeUser("30" + std::to_string(i), "U"));
    // Ends the session on the server's side alone; the client learns of it from the first
    // refusals.
    sim.ExpireSessions();
    std::vector<TDM_BS2API::TCall> calls;
    for (int i = 0; i < 8; ++i)
        calls.push_back(TDM_BS2API::GetUserCall("30" + std::to_string(i)));
    const auto results = api.Send(calls);
    for (const auto &r : results)
        EXPECT_TRUE(r.Answered() && r.response.ok) << r.failure << r.response.code;
    EXPECT_EQ(api.SessionRenewals(), 1);
    const auto lines = Lines();
    // The login of LogIn is not counted, so this one is the renewal. A second would mean that two
    // refused requests had each logged in.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "POST /api/login"), 1);
    // At most the four in flight were refused; then the login, and all eight.
    EXPECT_GE(lines.size(), 10u);
    // From one to four refusals, one login and eight repeated reads: at least 1 + 1 + 8 = 10
    // requests, at most 4 + 1 + 8 = 13.
    EXPECT_LE(lines.size(), 13u);
}

// A call that the status rule failed carries that status beside its text; a call the server
// never answered, or answered with a refusal, carries none. A new login that fails with a status
// carries the login's.
TEST_F(BatchTest, AFailedStatusTravelsWithTheResult) {
    LogIn();
    // With a single connection the calls go out one after another, in the order of the list.
    api.SetConnections(1);
    sim.PutUser(MakeUser("1", "A"));
    // The fourth argument is the code in the failed reply; it still reaches response.code, so a
    // caller has both the status and the server's own code.
    FailOnce("PUT", "users/*", 404, "201");
    FailOnce("DELETE", "users", 403);
    Drop("POST", "users");
    TUser user;
    user.UserId = "9";
    user.UserGroup.Id = "1";
    TUser renamed;
    renamed.UserId = "1";
    renamed.Name = "B";
    const auto r =
        api.Send({TDM_BS2API::PutUserCall(renamed, {.name = true}), TDM_BS2API::DelUsersCall({"1"}),
                  TDM_BS2API::AddUserCall(user), TDM_BS2API::GetUserCall("nobody")});
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].failure, "HTTPProtocolError:404");
    EXPECT_EQ(r[0].failedStatus, 404);
    EXPECT_EQ(r[0].response.code, "201");
    EXPECT_EQ(r[1].failure, "HTTPProtocolError:403");
    EXPECT_EQ(r[1].failedStatus, 403);
    EXPECT_FALSE(r[2].Answered());
    // No answer means no status to report, so 0 here tells a lost request from one that failed
    // with a status.
    EXPECT_EQ(r[2].failedStatus, 0) << r[2].failure;
    EXPECT_TRUE(r[3].Answered());
    // An unknown user is an ordinary refusal: it counts as answered, and failedStatus stays 0.
    EXPECT_EQ(r[3].failedStatus, 0);

    sim.ExpireSessions();
    // The read is refused for the ended session, and the login meant to renew it then fails, so
    // the result of the read carries the login's 503.
    FailEvery("POST", "login", 503);
    const auto renewal = api.Send({TDM_BS2API::GetUserCall("1")});
    EXPECT_EQ(renewal[0].failure, "HTTPProtocolError:503");
    EXPECT_EQ(renewal[0].failedStatus, 503);
}

// Requests the server leaves unanswered count across the batch: once the bound is reached, the
// calls not yet sent stay unsent and say so.
TEST_F(BatchTest, TheBoundOnUnansweredRequestsHoldsAcrossABatch) {
    LogIn();
    // One connection makes the count exact: the first three calls fail in turn, and the fourth is
    // not yet under way when the bound is reached.
    api.SetConnections(1);
    api.SetTransportFailureLimit(3);
    // Applies to every creation in this test, so no answer comes in between to interrupt the run
    // of failures.
    Drop("POST", "users");
    std::vector<TUser> users(6);
    std::vector<TDM_BS2API::TCall> calls;
    for (size_t i = 0; i < users.size(); ++i) {
        users[i].UserId = "40" + std::to_string(i);
        users[i].UserGroup.Id = "1";
        calls.push_back(TDM_BS2API::AddUserCall(users[i]));
    }
    const auto results = api.Send(calls);
    // Sent but not answered: for these the client cannot know whether the server carried them out.
    // The calls after them were not sent at all, and sent tells the two apart.
    for (size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(results[i].sent && !results[i].Answered()) << i;
    for (size_t i = 3; i < results.size(); ++i) {
        EXPECT_FALSE(results[i].sent) << i;
        EXPECT_EQ(results[i].failure.rfind("Not sent: BioStar 2 did not answer the last 3 requests", 0), 0u)
            << results[i].failure;
    }
    // (libcurl sends the first once more itself: the kept-alive connection it took was closed.)
    EXPECT_EQ(sim.Requests().size(), 4u);
}
