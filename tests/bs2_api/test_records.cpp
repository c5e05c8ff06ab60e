/*
 * Feeds small JSON texts to the Load methods of the client's records and compares the resulting
 * fields, with no server involved. Many tests are tables: a row holds the JSON and what is
 * expected of it, and one test body parses the text with Doc, loads a fresh record and checks it.
 * Some records scan members in the order sent, so a later duplicate wins, while others look keys
 * up, so the first duplicate counts. The remaining tests cover comparing hints and date texts,
 * searching lists by id or name, and the state of a new record.
 */
#include "bs2_api/BS2_API2_CustomTypes.h"
#include "bs2_api/BS2_API_CustomTypes.h"

#include "Generics/AppError.h"
#include "Generics/DateTime.h"
#include "Generics/Json.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// The document is often a temporary that ends with the statement calling Load, so the checks that
// follow also rely on the record having copied what it needs.
json::DocumentPtr Doc(std::string_view text) {
    return json::ParseOrThrow(text);
}

// Prints three fraction digits and Z, as in "2001-01-01T00:00:00.000Z", so that dates are compared
// as readable UTC text.
std::string Iso(dt::TDateTime t) {
    return dt::FormatIsoUtc(t);
}

// GoogleTest builds the test's name from this, so a row's name must be unique in its table and
// consist of letters, digits and underscores.
template <typename Row> std::string RowName(const testing::TestParamInfo<Row> &info) {
    return info.param.name;
}

// A user as the legacy endpoints send it: every scalar a string, two fraction digits in dates.
constexpr const char *kStringTypedUser = R"({
    "user_id": "12", "name": "Ana Peña", "gender": "0", "birthday": "",
    "user_group_id": {"id": "1005", "name": "ACME"},
    "disabled": "false", "card_count": "2", "face_count": "1", "fingerprint_template_count": "3",
    "last_modified": "27", "email": "ana@example.com", "phone": "600", "password_exists": "false",
    "photo_exists": "true", "photo": "AAAA", "pin_exists": "false", "status": "AC",
    "start_datetime": "2001-01-01T00:00:00.00Z", "expiry_datetime": "2030-12-31T23:59:00.00Z",
    "expired": "false",
    "user_custom_fields": [{"custom_field": {"id": "1", "name": "Empresa"}, "item": "ACME"}],
    "cards": [{"id": "7", "card_id": "1234", "display_card_id": "1234", "status": "1",
               "is_blocked": "false", "is_assigned": "true", "mobile_card": "false"}]
})";

// The same user as the typed search endpoints send it.
constexpr const char *kTypedUser = R"({
    "user_id": 12, "name": "Ana Peña",
    "user_group_id": {"id": 1005, "name": "ACME"},
    "disabled": false, "card_count": 2, "face_template_count": 1, "fingerprint_template_count": 3,
    "last_modified": 27, "email": "ana@example.com", "phone": "600", "password_exists": false,
    "photo_exists": true, "photo": "AAAA", "pin_exists": false, "status": "AC",
    "start_datetime": "2001-01-01T00:00:00", "expiry_datetime": "2030-12-31T23:59:00",
    "expired": false,
    "user_custom_fields": [{"custom_field": {"id": 1, "name": "Empresa"}, "item": "ACME"}],
    "cards": [{"id": 7, "card_id": "1234", "display_card_id": "1234", "status": 1,
               "is_blocked": false, "is_assigned": true, "mobile_card": false}]
})";

struct ScalarFormRow {
    std::string name;
    const char *json;
};

class UserScalarForms : public testing::TestWithParam<ScalarFormRow> {};

TEST_P(UserScalarForms, BothFormsGiveTheSameRecord) {
    TUser u;
    u.Load(*Doc(GetParam().json), true);
    EXPECT_EQ(u.UserId, "12");
    EXPECT_EQ(u.Name, "Ana Peña");
    EXPECT_EQ(u.UserGroup.Id, "1005");
    EXPECT_EQ(u.UserGroup.Name, "ACME");
    // Disabled is kept as text, and a JSON false becomes the word "false". Expired further down is
    // a real bool.
    EXPECT_EQ(u.Disabled, "false");
    EXPECT_EQ(u.CardCount, 2);
    // Fed by two different keys: "face_count" in the string form, "face_template_count" in the
    // typed one.
    EXPECT_EQ(u.FaceTemplateCount, 1);
    EXPECT_EQ(u.FingerprintTemplateCount, 3);
    EXPECT_EQ(u.LastModified, 27);
    EXPECT_EQ(u.Email, "ana@example.com");
    EXPECT_EQ(u.PhoneNumber, "600");
    EXPECT_EQ(u.PasswordExist, "false");
    EXPECT_EQ(u.PhotoExist, "true");
    EXPECT_EQ(u.Photo, "AAAA");
    EXPECT_EQ(u.PinExist, "false");
    EXPECT_EQ(u.Status, "AC");
    // One form sends "00:00:00.00Z", the other no zone at all; a time without a zone is taken as
    // UTC.
    EXPECT_EQ(Iso(u.StartDatetime), "2001-01-01T00:00:00.000Z");
    EXPECT_EQ(Iso(u.ExpiryDatetime), "2030-12-31T23:59:00.000Z");
    EXPECT_FALSE(u.Expired);
    ASSERT_EQ(u.CampsAfegits.size(), 1u);
    // Id receives the name of the custom field and Name receives its item; the field's own id, 1,
    // is not kept in either.
    EXPECT_EQ(u.CampsAfegits[0]->Id, "Empresa");
    EXPECT_EQ(u.CampsAfegits[0]->Name, "ACME");
    ASSERT_EQ(u.Cards.size(), 1u);
    const TCard &c = *u.Cards[0];
    EXPECT_EQ(c.Id, "7");
    EXPECT_EQ(c.CardId, "1234");
    EXPECT_EQ(c.DisplayCardId, "1234");
    EXPECT_EQ(c.Status, 1);
    EXPECT_FALSE(c.IsBlocked);
    EXPECT_TRUE(c.IsAssigned);
    EXPECT_FALSE(c.MobileCard);
}

INSTANTIATE_TEST_SUITE_P(Records, UserScalarForms,
                         testing::Values(ScalarFormRow{"StringTyped", kStringTypedUser},
                                         ScalarFormRow{"Typed", kTypedUser}),
                         RowName<ScalarFormRow>);

// The check is a function because rows look at different fields; it gets the record after loading.
struct UserRow {
    std::string name;
    const char *json;
    // Passed on to Load: without it the photo member is ignored.
    bool load_photo;
    std::function<void(const TUser &)> check;
};

class UserLoad : public testing::TestWithParam<UserRow> {};

TEST_P(UserLoad, Decodes) {
    TUser u;
    u.Load(*Doc(GetParam().json), GetParam().load_photo);
    GetParam().check(u);
}

// Each row pins one rule of reading a user. A null or a value of the wrong kind counts as absent
// and raises no error, unlike the values in UserLoadFails, which are of a usable kind but cannot
// be converted.
INSTANTIATE_TEST_SUITE_P(
    Records, UserLoad,
    testing::Values(
        UserRow{"WithoutDisabledKeepsFalse", R"({"user_id":"1"})", false,
                [](const TUser &u) { EXPECT_EQ(u.Disabled, "false"); }},
        UserRow{"TypedDisabledIsItsWord", R"({"disabled":true})", false,
                [](const TUser &u) { EXPECT_EQ(u.Disabled, "true"); }},
        UserRow{"LaterDuplicateOverwrites", R"({"name":"A","name":"B","user_group_id":{"id":"1","id":"2"}})",
                false,
                [](const TUser &u) {
                    EXPECT_EQ(u.Name, "B");
                    // The rule holds inside the nested group as well: id 1 is overwritten by 2.
                    EXPECT_EQ(u.UserGroup.Id, "2");
                }},
        UserRow{"NullIsAbsent",
                R"({"name":"A","name":null,"start_datetime":null,"user_group_id":null,"cards":null,
                    "card_count":null,"expired":null})",
                false,
                [](const TUser &u) {
                    // The null comes after "A" and must not erase it.
                    EXPECT_EQ(u.Name, "A");
                    EXPECT_EQ(u.StartDatetime, dt::Unset());
                    EXPECT_EQ(u.CardCount, 0);
                    EXPECT_FALSE(u.Expired);
                }},
        UserRow{"EmptyDateTextIsUnset",
                R"({"start_datetime":"","expiry_datetime":"2030-01-01T00:00:00Z","expiry_datetime":""})",
                false,
                [](const TUser &u) {
                    EXPECT_EQ(u.StartDatetime, dt::Unset());
                    // Unlike null, an empty text does count: it resets the 2030 date read just
                    // before.
                    EXPECT_EQ(u.ExpiryDatetime, dt::Unset());
                }},
        UserRow{"DateWithOffsetBecomesUtc", R"({"start_datetime":"2020-05-01T10:00:00+02:00"})", false,
                [](const TUser &u) { EXPECT_EQ(Iso(u.StartDatetime), "2020-05-01T08:00:00.000Z"); }},
        UserRow{"WrongKindsAreSkipped",
                R"({"user_group_id":"5","cards":{"id":"1"},"user_custom_fields":"x","name":{"a":1},
                    "card_count":[1],"start_datetime":{},"user_id":"9"})",
                false,
                [](const TUser &u) {
                    EXPECT_EQ(u.UserGroup.Id, "");
                    EXPECT_TRUE(u.Cards.empty());
                    EXPECT_TRUE(u.CampsAfegits.empty());
                    EXPECT_EQ(u.Name, "");
                    EXPECT_EQ(u.CardCount, 0);
                    EXPECT_EQ(u.StartDatetime, dt::Unset());
                    // The last member still loads, so the skipped ones before it did not end the
                    // scan.
                    EXPECT_EQ(u.UserId, "9");
                }},
        UserRow{"CustomFieldsNeedAName",
                R"({"user_custom_fields":[{"custom_field":{"id":"1"},"item":"lost"},
                                          {"custom_field":{"name":"Dept"}},
                                          {"custom_field":"Dept","item":"lost"},
                                          "not an object", 5,
                                          {"item":"first","item":"second","custom_field":{"name":"Zone"}}]})",
                false,
                [](const TUser &u) {
                    // Of six entries two survive: a custom_field that is an object with a name is
                    // required, an item is not. Entries that are plain text or numbers are passed
                    // over.
                    ASSERT_EQ(u.CampsAfegits.size(), 2u);
                    EXPECT_EQ(u.CampsAfegits[0]->Id, "Dept");
                    EXPECT_EQ(u.CampsAfegits[0]->Name, "");
                    EXPECT_EQ(u.CampsAfegits[1]->Id, "Zone");
                    // Sent before its custom_field and twice, the item is still matched to Zone,
                    // with the later value.
                    EXPECT_EQ(u.CampsAfegits[1]->Name, "second");
                }},
        UserRow{"CardFlagsAreExactlyTheTextTrue",
                R"({"cards":[{"id":"1","is_blocked":true,"is_assigned":"True","mobile_card":"1"},
                             {"id":"2","is_blocked":"true","is_assigned":"TRUE","mobile_card":true}]})",
                false,
                [](const TUser &u) {
                    // A JSON true counts as the text "true". "True", "TRUE" and "1" give false
                    // without an error, whereas Expired accepts "TRUE"; the two rules must not be
                    // merged.
                    ASSERT_EQ(u.Cards.size(), 2u);
                    EXPECT_TRUE(u.Cards[0]->IsBlocked);
                    EXPECT_FALSE(u.Cards[0]->IsAssigned);
                    EXPECT_FALSE(u.Cards[0]->MobileCard);
                    EXPECT_TRUE(u.Cards[1]->IsBlocked);
                    EXPECT_FALSE(u.Cards[1]->IsAssigned);
                    EXPECT_TRUE(u.Cards[1]->MobileCard);
                }},
        UserRow{"CardsWithoutIdAreSkippedAndTheFirstKeyCounts",
                R"({"cards":[{"card_id":"no id"},{"id":null,"card_id":"null id"},"x",
                             {"id":"3","card_id":"first","card_id":"second"}]})",
                false,
                [](const TUser &u) {
                    ASSERT_EQ(u.Cards.size(), 1u);
                    EXPECT_EQ(u.Cards[0]->Id, "3");
                    // Cards are read by key, so the first card_id counts, the opposite of the
                    // user's own members.
                    EXPECT_EQ(u.Cards[0]->CardId, "first");
                    EXPECT_EQ(u.Cards[0]->Status, 0);
                }},
        UserRow{"PhotoIgnoredWhenNotAsked", R"({"photo":"AAAA"})", false,
                [](const TUser &u) { EXPECT_EQ(u.Photo, ""); }},
        UserRow{"ExpiredByTheBooleanRule", R"({"expired":"TRUE"})", false,
                [](const TUser &u) { EXPECT_TRUE(u.Expired); }},
        UserRow{"ExpiredZeroIsFalse", R"({"expired":"true","expired":"0"})", false,
                [](const TUser &u) { EXPECT_FALSE(u.Expired); }},
        UserRow{"ExpiredOtherNumberIsTrue", R"({"expired":-2})", false,
                [](const TUser &u) { EXPECT_TRUE(u.Expired); }},
        UserRow{"NotAnObjectLoadsNothing", R"(["user_id","1"])", true,
                [](const TUser &u) {
                    EXPECT_EQ(u.UserId, "");
                    EXPECT_EQ(u.Disabled, "false");
                }}),
    RowName<UserRow>);

// Loading adds to the lists, so a record that is loaded twice holds their entries twice: one card
// and one custom field per pass make two.
TEST(UserLoadAppends, NeverClearsCardsOrCustomFields) {
    TUser u;
    auto doc = Doc(kStringTypedUser);
    u.Load(*doc, false);
    u.Load(*doc, false);
    EXPECT_EQ(u.Cards.size(), 2u);
    EXPECT_EQ(u.CampsAfegits.size(), 2u);
}

struct FailRow {
    std::string name;
    const char *json;
    const char *message;
};

class UserLoadFails : public testing::TestWithParam<FailRow> {};

// A failing value leaves what came before it in place.
TEST_P(UserLoadFails, WithTheConversionMessageKeepingEarlierFields) {
    TUser u;
    try {
        u.Load(*Doc(GetParam().json), false);
        FAIL() << "no error";
    } catch (const AppError &e) {
        EXPECT_EQ(std::string(e.what()), GetParam().message);
    }
    // Each row sends user_id and one custom field before the bad value and the name "late" after
    // it. An empty Name thus shows that loading stopped at the failure, and the other two that
    // nothing was rolled back.
    EXPECT_EQ(u.UserId, "5");
    EXPECT_EQ(u.CampsAfegits.size(), 1u);
    EXPECT_EQ(u.Name, "");
}

// 2147483648 is one more than the largest 32-bit signed integer and must fail rather than wrap
// around. Month 13 fails the date, and a bad card status surfaces through the user's Load with the
// same kind of message.
INSTANTIATE_TEST_SUITE_P(
    Records, UserLoadFails,
    testing::Values(
        FailRow{"IntegerText", R"({"user_id":"5","user_custom_fields":[{"custom_field":{"name":"F"}}],
                                   "card_count":"abc","name":"late"})",
                "'abc' is not a valid integer value"},
        FailRow{"Fraction", R"({"user_id":"5","user_custom_fields":[{"custom_field":{"name":"F"}}],
                               "last_modified":1.5,"name":"late"})",
                "'1.5' is not a valid integer value"},
        FailRow{"BeyondThirtyTwoBits", R"({"user_id":"5","user_custom_fields":[{"custom_field":{"name":"F"}}],
                                          "face_count":"2147483648","name":"late"})",
                "'2147483648' is not a valid integer value"},
        FailRow{"BooleanText", R"({"user_id":"5","user_custom_fields":[{"custom_field":{"name":"F"}}],
                                  "expired":"yes","name":"late"})",
                "'yes' is not a valid boolean value"},
        FailRow{"DateText", R"({"user_id":"5","user_custom_fields":[{"custom_field":{"name":"F"}}],
                               "start_datetime":"2020-13-01T00:00:00Z","name":"late"})",
                "'2020-13-01T00:00:00Z' is not a valid ISO 8601 date and time"},
        FailRow{"CardStatus", R"({"user_id":"5","user_custom_fields":[{"custom_field":{"name":"F"}}],
                                 "cards":[{"id":"1","status":"blocked"}],"name":"late"})",
                "'blocked' is not a valid integer value"}),
    RowName<FailRow>);

TEST(UserLoadFailsOnCard, CardsBeforeTheFailingOneStay) {
    TUser u;
    EXPECT_THROW(u.Load(*Doc(R"({"cards":[{"id":"1"},{"id":"2","status":"x"},{"id":"3"}]})"), false),
                 AppError);
    // A card joins the list after it has loaded completely: the second fails on its status and is
    // not added, and the third is not reached.
    ASSERT_EQ(u.Cards.size(), 1u);
    EXPECT_EQ(u.Cards[0]->Id, "1");
}

TEST(UserPhoto, CopiedWhenAsked) {
    TUser u;
    u.Load(*Doc(R"({"photo":"/9j/4AAQ","photo_exists":"true"})"), true);
    EXPECT_EQ(u.Photo, "/9j/4AAQ");
}

TEST(IdName, PairScanOfIdAndName) {
    TIdName g;
    // Set beforehand, so the test can tell untouched from overwritten: the parent_id in the text
    // must not reach it.
    g.ParentId = 4;
    g.Load(*Doc(R"({"id":1004,"name":"A","name":"B","parent_id":{"id":"1"},"id":null})"));
    // The number 1004 becomes text, and the null id at the end does not clear it.
    EXPECT_EQ(g.Id, "1004");
    EXPECT_EQ(g.Name, "B");
    EXPECT_EQ(g.ParentId, 4); // never filled by loading
    EXPECT_EQ(g.ParentName, "");
}

struct GroupRow {
    std::string name;
    const char *json;
    const char *id;
    const char *groupName;
    int depth;
    const char *parentId;
};

class UserGroupLoad : public testing::TestWithParam<GroupRow> {};

TEST_P(UserGroupLoad, KeyLookup) {
    T2UserGroup g;
    g.Load(*Doc(GetParam().json));
    EXPECT_EQ(g.Id, GetParam().id);
    EXPECT_EQ(g.Name, GetParam().groupName);
    EXPECT_EQ(g.Depth, GetParam().depth);
    EXPECT_EQ(g.ParentId, GetParam().parentId);
    // Stays empty even for the row that sends the parent's name, "All Users".
    EXPECT_EQ(g.ParentName, "");
}

// The depth decides whether a parent is looked for, and a depth of 0 counts as present. With a
// depth, ParentId takes the id inside parent_id, or the group's own id when that is missing, null
// or of the wrong kind: id 7 with parent_id "1" gives 7. Without a depth, or with a null one,
// ParentId stays empty even if parent_id is complete.
INSTANTIATE_TEST_SUITE_P(
    Records, UserGroupLoad,
    testing::Values(
        GroupRow{"StringTyped", R"({"id":"1005","name":"ACME","depth":"2","parent_id":{"id":"1004"}})",
                 "1005", "ACME", 2, "1004"},
        GroupRow{"Typed", R"({"httpResponseStatus":200,"id":1004,"name":"VORLAN","depth":1,
                             "parent_id":{"id":1,"name":"All Users"}})",
                 "1004", "VORLAN", 1, "1"},
        GroupRow{"DepthWithoutParentIsItsOwnParent", R"({"id":"1","name":"All Users","depth":"0"})", "1",
                 "All Users", 0, "1"},
        GroupRow{"NoDepthLeavesParentAlone", R"({"id":"7","name":"X","parent_id":{"id":"1"}})", "7", "X", 0,
                 ""},
        GroupRow{"NullDepthIsAbsent", R"({"id":"7","depth":null,"parent_id":{"id":"1"}})", "7", "", 0, ""},
        GroupRow{"ParentOfTheWrongKind", R"({"id":"7","depth":1,"parent_id":"1"})", "7", "", 1, "7"},
        GroupRow{"NullParentId", R"({"id":"7","depth":1,"parent_id":{"id":null}})", "7", "", 1, "7"},
        GroupRow{"FirstDuplicateCounts", R"({"id":"7","id":"8","name":"a","name":"b","depth":1,"depth":2,
                                           "parent_id":{"id":"1"},"parent_id":{"id":"2"}})",
                 "7", "a", 1, "1"},
        GroupRow{"NotAnObject", R"("1004")", "", "", 0, ""}),
    RowName<GroupRow>);

TEST(UserGroupLoadFails, BadDepthKeepsIdAndName) {
    T2UserGroup g;
    // Id and name are stored before the depth is converted and the parent after it, so the failure
    // leaves ParentId empty.
    EXPECT_THROW(g.Load(*Doc(R"({"id":"7","name":"X","depth":"deep","parent_id":{"id":"1"}})")), AppError);
    EXPECT_EQ(g.Id, "7");
    EXPECT_EQ(g.Name, "X");
    EXPECT_EQ(g.ParentId, "");
}

TEST(WiegandFormat, KeyLookupBothForms) {
    for (const char *text :
         {R"({"id":"1","name":"26 bit SIA Standard-H10301","description":"d","length":"26"})",
          R"({"id":1,"name":"26 bit SIA Standard-H10301","description":"d","length":26})"}) {
        TWiegandFormat w;
        w.Load(*Doc(text));
        EXPECT_EQ(w.Id, "1") << text;
        EXPECT_EQ(w.Name, "26 bit SIA Standard-H10301") << text;
        EXPECT_EQ(w.Description, "d") << text;
        EXPECT_EQ(w.Length, 26) << text;
    }
    TWiegandFormat w;
    EXPECT_THROW(w.Load(*Doc(R"({"id":"2","length":"long"})")), AppError);
    EXPECT_EQ(w.Id, "2");
}

TEST(EventType, PairScanWithBothSpellingsOfAlterable) {
    TEventType a;
    // "alertable" and "alterable" both fill Alterable. These flags follow the boolean rule, which
    // takes "False" and 1 and throws on "maybe", not the exact-text rule of the card flags.
    a.Load(*Doc(R"({"code":"4865","name":"VERIFY_SUCCESS","description":"1:1 ok","alertable":"true",
                    "enable_alert":"False"})"));
    EXPECT_EQ(a.Code, 4865);
    EXPECT_EQ(a.Name, "VERIFY_SUCCESS");
    EXPECT_EQ(a.Description, "1:1 ok");
    EXPECT_TRUE(a.Alterable);
    EXPECT_FALSE(a.EnableAlert);
    EXPECT_EQ(a.MessageKey, "");

    TEventType b;
    b.Load(*Doc(R"({"code":4866,"alterable":false,"enable_alert":1,"alertable":true})"));
    EXPECT_EQ(b.Code, 4866);
    EXPECT_TRUE(b.Alterable); // the later member wins
    EXPECT_TRUE(b.EnableAlert);

    TEventType c;
    EXPECT_THROW(c.Load(*Doc(R"({"name":"N","enable_alert":"maybe"})")), AppError);
    EXPECT_EQ(c.Name, "N");
}

// A full row, including members that the record does not take: index, event_type_id and a door_id
// given as a list are present in the text, yet their fields are expected at their defaults.
TEST(Marcatge, LoadsAnEventRow) {
    TMarcatge m;
    m.Load(
        *Doc(R"({"id":"101","server_datetime":"2024-02-03T10:00:01.00Z","datetime":"2024-02-03T10:00:00.00Z",
                    "index":"9","user_id":{"user_id":"12","name":"Ana","photo_exists":"false"},
                    "user_group_id":{"id":"1005","name":"ACME"},"device_id":{"id":"5400","name":"Door 1"},
                    "event_type_id":{"code":"4865"},"door_id":[{"id":"1","name":"Main"}],
                    "tna_key":"3","hint":"123456789012345678901234"})"));
    EXPECT_EQ(m.Id, 101);
    // Both times stay text exactly as sent, two fraction digits included; DatetimeBigger parses
    // them when needed.
    EXPECT_EQ(m.ServerDatetime, "2024-02-03T10:00:01.00Z");
    EXPECT_EQ(m.Datetime, "2024-02-03T10:00:00.00Z");
    EXPECT_EQ(m.Index, 0);
    // The nested user carries its id under "user_id", while group and device use "id".
    EXPECT_EQ(m.User.Id, "12");
    EXPECT_EQ(m.User.Name, "Ana");
    EXPECT_EQ(m.UserGroup.Id, "1005");
    EXPECT_EQ(m.UserGroup.Name, "ACME");
    EXPECT_EQ(m.Device.Id, "5400");
    EXPECT_EQ(m.Device.Name, "Door 1");
    EXPECT_EQ(m.EventType.Code, 0);
    EXPECT_EQ(m.Door.Id, "");
    EXPECT_EQ(m.TnaKey, 3);
    // Twenty-four digits do not fit in 64 bits, so the hint is kept as text and compared by
    // HintBigger.
    EXPECT_EQ(m.Hint, "123456789012345678901234");
}

TEST(Marcatge, WrongKindsSkippedAndBadIntegersFail) {
    TMarcatge m;
    // A group whose id is itself an object is entered, but that id is skipped like other wrong
    // kinds.
    m.Load(*Doc(
        R"({"id":7,"user_id":"12","device_id":null,"hint":{"x":"1"},"user_group_id":{"id":{"id":"1"}}})"));
    EXPECT_EQ(m.Id, 7);
    EXPECT_EQ(m.User.Id, "");
    EXPECT_EQ(m.Hint, "");
    EXPECT_EQ(m.UserGroup.Id, "");

    TMarcatge f;
    EXPECT_THROW(f.Load(*Doc(R"({"hint":"5","tna_key":"-","id":"9"})")), AppError);
    EXPECT_EQ(f.Hint, "5");
    EXPECT_EQ(f.Id, 0);
}

struct HintRow {
    std::string name;
    const char *hint;
    const char *argument;
    bool bigger;
};

class HintBigger : public testing::TestWithParam<HintRow> {};

TEST_P(HintBigger, ComparesAsNumbers) {
    TMarcatge m;
    m.Hint = GetParam().hint;
    EXPECT_EQ(m.HintBigger(GetParam().argument), GetParam().bigger);
}

// Plain text comparison would fail several rows: "9" sorts after "10", and "0010" before "9". A
// double would fail others, since it cannot tell 12345678901234567 from 12345678901234568. Leading
// zeros do not count, so "000" equals "0", and equal hints answer false.
INSTANTIATE_TEST_SUITE_P(
    Records, HintBigger,
    testing::Values(HintRow{"LongerWins", "10", "9", true}, HintRow{"ShorterLoses", "9", "10", false},
                    HintRow{"EqualIsNotBigger", "123", "123", false},
                    HintRow{"SameLength", "124", "123", true},
                    HintRow{"SameLengthSmaller", "122", "123", false},
                    // 17 digits: the first 16 agree, the last decides.
                    HintRow{"SeventeenDigits", "12345678901234568", "12345678901234567", true},
                    HintRow{"SeventeenDigitsSmaller", "12345678901234567", "12345678901234568", false},
                    // Far beyond 64 bits, also in the part after the sixteenth digit.
                    HintRow{"FortyDigits", "9999999999999999999999999999999999999998",
                            "9999999999999999999999999999999999999997", true},
                    HintRow{"FortyDigitsEqual", "9999999999999999999999999999999999999999",
                            "9999999999999999999999999999999999999999", false},
                    HintRow{"FortyDigitsFirstHalfDecides", "2000000000000000000000000000000000000000",
                            "1999999999999999999999999999999999999999", true},
                    HintRow{"LeadingZerosDoNotCount", "0010", "9", true},
                    HintRow{"LeadingZerosOnTheArgument", "9", "00010", false},
                    HintRow{"ZerosAreEqual", "000", "0", false}),
    RowName<HintRow>);

TEST(HintBiggerFails, OnEmptyOrNonDigitHints) {
    struct Row {
        // One bad side is enough. Empty texts are refused rather than read as 0, and signs and
        // inner spaces are refused along with letters.
        const char *hint, *argument;
    } rows[] = {{"", ""}, {"", "5"}, {"5", ""}, {"12a", "123"}, {"123", "-12"}, {"1 2", "1"}, {"+1", "10"}};
    for (const auto &r : rows) {
        TMarcatge m;
        m.Hint = r.hint;
        EXPECT_THROW(m.HintBigger(r.argument), AppError) << "'" << r.hint << "' vs '" << r.argument << "'";
    }
}

struct LaterRow {
    std::string name;
    const char *datetime;
    const char *argument;
    const char *result;
};

class DatetimeBigger : public testing::TestWithParam<LaterRow> {};

TEST_P(DatetimeBigger, ReturnsTheLaterText) {
    TMarcatge m;
    m.Datetime = GetParam().datetime;
    EXPECT_EQ(m.DatetimeBigger(GetParam().argument), GetParam().result);
}

// Times are compared as UTC instants: 01:30 at +02:00 is 23:30Z on the day before, so midnight UTC
// is later. On a tie the argument is returned, visible by its missing fraction and Z. When either
// text is empty or cannot be parsed, the record's own text comes back, even if it is the bad or
// empty one.
INSTANTIATE_TEST_SUITE_P(Records, DatetimeBigger,
                         testing::Values(LaterRow{"EmptyArgument", "2024-01-01T00:00:00.00Z", "",
                                                  "2024-01-01T00:00:00.00Z"},
                                         LaterRow{"RecordLater", "2024-01-02T00:00:00.00Z",
                                                  "2024-01-01T23:59:59.999Z", "2024-01-02T00:00:00.00Z"},
                                         LaterRow{"ArgumentLater", "2024-01-01T00:00:00.00Z",
                                                  "2024-01-01T00:00:00.01Z", "2024-01-01T00:00:00.01Z"},
                                         LaterRow{"TieGivesTheArgument", "2024-01-01T00:00:00.00Z",
                                                  "2024-01-01T00:00:00", "2024-01-01T00:00:00"},
                                         LaterRow{"ComparedInUtc", "2024-01-01T01:30:00+02:00",
                                                  "2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z"},
                                         LaterRow{"UnparsableArgument", "2024-01-01T00:00:00Z", "yesterday",
                                                  "2024-01-01T00:00:00Z"},
                                         LaterRow{"UnparsableRecord", "soon", "2024-01-01T00:00:00Z", "soon"},
                                         LaterRow{"EmptyRecord", "", "2024-01-01T00:00:00Z", ""}),
                         RowName<LaterRow>);

TEST(Device, PairScanWithNestedGroups) {
    TDevice d;
    // device_type_id is sent twice; the second is plain text instead of an object and must leave
    // the type from the first in place.
    d.Load(*Doc(R"({"id":"541531011","name":"BioStation","status":"1",
                    "device_group_id":{"id":"1","name":"All Devices"},
                    "device_type_id":{"id":10,"name":"BioStation 2"},"device_type_id":"x"})"));
    EXPECT_EQ(d.Id, "541531011");
    EXPECT_EQ(d.Name, "BioStation");
    EXPECT_EQ(d.Status, 1);
    EXPECT_EQ(d.DeviceGroup.Id, "1");
    EXPECT_EQ(d.DeviceGroup.Name, "All Devices");
    EXPECT_EQ(d.DeviceType.Id, "10");
    EXPECT_EQ(d.DeviceType.Name, "BioStation 2");

    TDevice f;
    EXPECT_THROW(f.Load(*Doc(R"({"id":"1","status":"online"})")), AppError);
    EXPECT_EQ(f.Id, "1");
}

TEST(Lookups, FindAndFindIdAreExact) {
    TUsers users;
    EXPECT_EQ(users.Find("1"), -1);
    // "1" stands at index 1 and again at 3; Find must return the first.
    for (const char *id : {"10", "1", "A", "1"}) {
        users.user.push_back(std::make_unique<TUser>());
        users.user.back()->UserId = id;
    }
    EXPECT_EQ(users.Find("1"), 1);
    // Case and a trailing space both count, and an empty id matches none of these users.
    EXPECT_EQ(users.Find("a"), -1);
    EXPECT_EQ(users.Find(""), -1);
    EXPECT_EQ(users.Find("1 "), -1);

    TUserGroups groups;
    T2UserGroups groups2;
    EXPECT_EQ(groups.FindId("ACME"), "");
    EXPECT_EQ(groups2.FindId("ACME"), "");
    // 5 and 6 share a name, so the expected answer shows that the first match wins. The same data
    // goes into both list types, which must behave alike.
    for (auto [id, name] : {std::pair{"5", "ACME"}, std::pair{"6", "ACME"}, std::pair{"7", "Other"}}) {
        groups.userGroup.push_back(std::make_unique<TIdName>());
        groups.userGroup.back()->Id = id;
        groups.userGroup.back()->Name = name;
        groups2.userGroup.push_back(std::make_unique<T2UserGroup>());
        groups2.userGroup.back()->Id = id;
        groups2.userGroup.back()->Name = name;
    }
    EXPECT_EQ(groups.FindId("ACME"), "5");
    EXPECT_EQ(groups2.FindId("ACME"), "5");
    EXPECT_EQ(groups.FindId("acme"), "");
    EXPECT_EQ(groups2.FindId("acme"), "");
    EXPECT_EQ(groups2.FindId("Other"), "7");
}

// These values are what a caller sees for members that a reply leaves out, which the row about a
// missing "disabled" relies on.
TEST(Construction, DefaultsOfTheRecords) {
    TUser u;
    EXPECT_EQ(u.Disabled, "false");
    EXPECT_EQ(u.StartDatetime, dt::Unset());
    // Checked by year only; the exact default is left open.
    EXPECT_LT(dt::YearOf(u.ExpiryDatetime), 2001);
    EXPECT_TRUE(u.Cards.empty());
    TUsers us;
    TDevices ds;
    EXPECT_EQ(us.total, 0);
    EXPECT_EQ(ds.total, 0);
    EXPECT_TRUE(us.message.empty() && us.status_code.empty());
}

} // namespace
