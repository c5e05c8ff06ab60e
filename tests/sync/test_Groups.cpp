// The group tree as the run reads it from the replies of either dialect, and what it learns as it
// goes: parents only from replies that name them, a created group found again by its id.
#include "Generics/AppError.h"
#include "Generics/Json.h"
#include "sync/Groups.h"

#include <gtest/gtest.h>

namespace {

using syncrun::TGroup;
using syncrun::TGroupList;

TGroupList Read(const std::string &reply) {
    auto doc = json::Parse(reply);
    EXPECT_TRUE(doc) << reply;
    return doc ? TGroupList::FromReply(*doc) : TGroupList();
}

std::string Parents(const TGroupList &list) {
    std::string out;
    for (const auto &g : list.Groups())
        out += std::to_string(g.id) + "<" + std::to_string(g.parentId) + " ";
    return out;
}

// The documented v2 search: typed, and no row names its parent.
const std::string kSearch =
    R"({"UserGroupCollection":{"total":3,"rows":[{"id":1,"name":"All Users","depth":0,"user_count":14},)"
    R"({"id":1011,"name":"Contractors","depth":1,"user_count":9},{"id":1012,"name":"Night Shift","depth":2}]},)"
    R"("Response":{"code":"0"},"httpResponseStatus":200})";
// The legacy list: strings, a parent on each row but the top, the children of each.
const std::string kLegacy =
    R"({"UserGroupCollection":{"total":"3","rows":[{"id":"1","name":"All Users","depth":"0","user_groups":)"
    R"([{"id":"1011","name":"Contractors"}]},{"id":"1011","name":"Contractors","parent_id":{"id":"1",)"
    R"("name":"All Users"},"depth":"1","user_groups":[{"id":"1012","name":"Night Shift"}]},{"id":"1012",)"
    R"("name":"Night Shift","parent_id":{"id":"1011","name":"Contractors"},"depth":"2"}]},)"
    R"("Response":{"code":"0","link":"x","message":"Success"}})";

struct ReplyCase {
    const char *name;
    std::string reply;
    std::string parents;
    bool knowsEveryParent;
};

class GroupReplies : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(GroupReplies, GiveTheParentsTheyName) {
    const auto &c = GetParam();
    const TGroupList list = Read(c.reply);
    EXPECT_EQ(Parents(list), c.parents);
    EXPECT_EQ(list.KnowsEveryParent(), c.knowsEveryParent);
}

const ReplyCase kReplies[] = {
    {"DocumentedSearch", kSearch, "1<0 1011<0 1012<0 ", false},
    {"LegacyList", kLegacy, "1<0 1011<1 1012<1011 ", true},
    {"SearchRowsWithParents",
     R"({"UserGroupCollection":{"rows":[{"id":1,"depth":0},{"id":5,"depth":1,"parent_id":{"id":1}}]}})",
     "1<0 5<1 ", true},
    {"ChildrenOnly",
     R"({"UserGroupCollection":{"rows":[{"id":"1","user_groups":[{"id":"7"}]},{"id":"7","user_groups":[{"id":"9"}]},{"id":"9"}]}})",
     "1<0 7<1 9<7 ", true},
    {"ParentAsAnId", R"({"UserGroupCollection":{"rows":[{"id":"1"},{"id":"4","parent_id":"1"}]}})",
     "1<0 4<1 ", true},
    {"TopNamesItself", R"({"UserGroupCollection":{"rows":[{"id":"1","parent_id":{"id":"1"}}]}})", "1<0 ",
     true},
    {"RowsAsEmptyText", R"({"UserGroupCollection":{"total":"0","rows":""}})", "", true},
    {"RowsNull", R"({"UserGroupCollection":{"rows":null},"Response":{"code":"0"}})", "", true},
    {"RowsMissing", R"({"Response":{"code":"0"},"UserGroupCollection":{"total":0}})", "", true},
};

INSTANTIATE_TEST_SUITE_P(Shapes, GroupReplies, ::testing::ValuesIn(kReplies),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(GroupReplies, ARowIdThatIsNoIntegerIsNamed) {
    try {
        Read(R"({"UserGroupCollection":{"rows":[{"id":"1"},{"id":"x7","name":"Bad"}]}})");
        FAIL() << "no error";
    } catch (const AppError &e) {
        EXPECT_STREQ(e.what(), "The user group id 'x7' is not an integer");
    }
}

// A group whose parent no reply names is nobody's child: a company is never guessed into it.
TEST(GroupTree, ACompanyIsFoundOnlyWhereAReplyPutsIt) {
    TGroupList search = Read(kSearch);
    EXPECT_EQ(search.FindCompany("Contractors", "Night Shift"), 0);
    search.AdoptParents(Read(kLegacy));
    EXPECT_TRUE(search.KnowsEveryParent());
    EXPECT_EQ(search.FindCompany("Contractors", "Night Shift"), 1012);
    EXPECT_EQ(search.FindCompany("All Users", "Contractors"), 1011);
    EXPECT_EQ(search.FindCompany("All Users", "Night Shift"), 0) << "a grandchild is no child";

    // A parent the reply names is kept even where another list says otherwise.
    TGroupList moved(
        {TGroup{1, "All Users", 0, 0}, TGroup{1011, "Contractors", 1, 1}, TGroup{1012, "Night Shift", 1, 1}});
    moved.AdoptParents(Read(kLegacy));
    EXPECT_EQ(moved.FindCompany("All Users", "Night Shift"), 1012);
}

TEST(GroupTree, TheParentIsTheNameNearestTheTopByWalkOrByTheRepliesDepth) {
    // Two groups named Externos: one at depth 2 whose parents are unknown, one below the top.
    const TGroupList list({TGroup{1, "All Users", 0, 0}, TGroup{40, "Externos", 0, 2},
                           TGroup{41, "Externos", 1, -1}, TGroup{42, "ACME", 41, -1}});
    EXPECT_EQ(list.FindParent("Externos"), 41);
    EXPECT_EQ(list.FindCompany("Externos", "ACME"), 42);
}

TEST(GroupTree, ACreatedGroupIsFoundAgainByItsIdAndName) {
    const TGroupList list({TGroup{1, "All Users", 0, 0}, TGroup{7, "Externos", 1, 1}, TGroup{8, "ACME", 0, 2},
                           TGroup{9, "ACME", 1, 1}});
    EXPECT_EQ(list.FindCreated(8, "ACME", 7), 8) << "no reply names another parent";
    EXPECT_EQ(list.FindCreated(9, "ACME", 7), 0) << "below another parent";
    EXPECT_EQ(list.FindCreated(8, "Beta", 7), 0) << "another name";
    EXPECT_EQ(list.FindCreated(10, "ACME", 7), 0) << "not listed";
}

struct CreatedCase {
    const char *name;
    std::string reply;
    std::optional<int32_t> id;
};

class CreationReplies : public ::testing::TestWithParam<CreatedCase> {};

TEST_P(CreationReplies, NameTheNewGroupWhereTheyCarryIt) {
    auto doc = json::Parse(GetParam().reply);
    ASSERT_TRUE(doc);
    EXPECT_EQ(syncrun::CreatedGroupId(*doc), GetParam().id);
}

const CreatedCase kCreated[] = {
    {"Collection",
     R"({"UserGroupCollection":{"total":"1","rows":[{"id":"1013","name":"Day Shift"}]},"Response":{"code":"0"}})",
     1013},
    {"CollectionTyped", R"({"Response":{"code":"0"},"UserGroupCollection":{"rows":[{"id":1013}]}})", 1013},
    {"Object", R"({"UserGroup":{"id":"1013","name":"Day Shift"},"Response":{"code":"0"}})", 1013},
    {"ResponseAlone", R"({"Response":{"code":"0","message":"Success"}})", std::nullopt},
    {"EmptyRows", R"({"UserGroupCollection":{"rows":""},"Response":{"code":"0"}})", std::nullopt},
    {"NotAnId", R"({"UserGroup":{"id":"new"}})", std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Shapes, CreationReplies, ::testing::ValuesIn(kCreated),
                         [](const auto &info) { return std::string(info.param.name); });

// What a run learns: parents from one read complete the next, a creation's id places the group,
// and a creation not found again is remembered until it is.
TEST(GroupMemory, CompletesLaterReadsAndRemembersCreations) {
    syncrun::TGroupMemory memory;
    TGroupList legacy = Read(kLegacy);
    memory.Complete(legacy);

    memory.Created(1013, "Day Shift", 1011);
    memory.Created(0, "Late Shift", 1011);
    EXPECT_TRUE(memory.CreatedButNotFound("Day Shift", 1011));
    EXPECT_TRUE(memory.CreatedButNotFound("Late Shift", 1011));
    EXPECT_FALSE(memory.CreatedButNotFound("Day Shift", 1)) << "another parent";

    TGroupList search = Read(
        R"({"UserGroupCollection":{"rows":[{"id":1,"depth":0},{"id":1011,"name":"Contractors","depth":1},)"
        R"({"id":1012,"name":"Night Shift","depth":2},{"id":1013,"name":"Day Shift","depth":2},)"
        R"({"id":1014,"name":"Late Shift","depth":2}]}})");
    memory.Complete(search);
    EXPECT_EQ(Parents(search), "1<0 1011<1 1012<1011 1013<1011 1014<0 ");
    EXPECT_FALSE(search.KnowsEveryParent()) << "the creation without an id placed nothing";
    EXPECT_EQ(search.FindCompany("Contractors", "Day Shift"), 1013);

    memory.Found("Day Shift", 1011);
    EXPECT_FALSE(memory.CreatedButNotFound("Day Shift", 1011));
    memory.Clear();
    EXPECT_FALSE(memory.CreatedButNotFound("Late Shift", 1011));
    TGroupList again = Read(kSearch);
    memory.Complete(again);
    EXPECT_EQ(Parents(again), "1<0 1011<0 1012<0 ") << "a cleared memory knows nothing";
}

} // namespace
