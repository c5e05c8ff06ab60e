#pragma once

// The BioStar 2 user-group tree as a run sees it: read once, searched many times. A company group
// is only ever looked for among the children of the parent group, so that a company named like any
// other group of the tree ("All Users", a group of another branch) never lands in that group and
// its access rights.
//
// Which group is below which comes from the replies that say so: the documented rows of the v2
// group search name no parent, the legacy group list names the parent of each group and its
// children, and a creation may return the new group's id. A group whose parent no reply named is
// never taken for a child of anything.
#include "Generics/Json.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace syncrun {

// BioStar 2's top group, parent of every other.
inline constexpr int32_t kTopGroupId = 1;

struct TGroup {
    int32_t id = 0;
    std::string name;
    int32_t parentId = 0; // 0 for the top group, or when no reply named the parent
    int32_t depth = -1;   // as the reply gave it; -1 when it gave none
};

class TGroupList {
public:
    TGroupList() = default;
    explicit TGroupList(std::vector<TGroup> groups) : groups_(std::move(groups)) {}

    // The rows of a user-group reply (UserGroupCollection.rows), in order, in either dialect: ids
    // as numbers or texts, "parent_id" as an object with an id or as the id itself, "rows" as an
    // array, "", null or missing. A row's "user_groups" (its children) names their parent too.
    // Fails with an AppError when a row's id is not an integer.
    static TGroupList FromReply(const json::Value &reply);

    // Whether every group but the top one has a known parent.
    bool KnowsEveryParent() const;
    // Takes the parent of each group that has none from `other`, which knows the same group by
    // its id.
    void AdoptParents(const TGroupList &other);

    // The parent group: the group of that name nearest the top group (the last one listed among
    // equally near ones), so that a company group named like its parent is never taken for it.
    // 0 when none has the name.
    int32_t FindParent(const std::string &name) const;
    // The last child of `parentId` named exactly `name`; 0 when none.
    int32_t FindChild(const std::string &name, int32_t parentId) const;
    // The company group of an employee: the child named `company` of the parent group named
    // `parent`; 0 when either does not exist yet.
    int32_t FindCompany(const std::string &parent, const std::string &company) const;
    // The group of id `id` when it is named `name` and no reply puts it below another parent than
    // `parentId`: the group a creation returned, found again; 0 otherwise.
    int32_t FindCreated(int32_t id, const std::string &name, int32_t parentId) const;
    bool Has(int32_t id) const;

    const std::vector<TGroup> &Groups() const { return groups_; }

private:
    // Steps from the group to the top; bounded, so a damaged tree cannot loop. The reply's depth
    // when the parents above are not known.
    size_t Depth(const TGroup &g) const;
    const TGroup *Find(int32_t id) const;

    std::vector<TGroup> groups_;
};

// The id of the new group in the reply of a creation: the row of "UserGroupCollection" or the
// "UserGroup" object; nullopt when the reply names none (a server may answer with "Response"
// alone).
std::optional<int32_t> CreatedGroupId(const json::Value &reply);

// What a run learns about the tree as it goes: the parent of every group a reply named, and the
// groups it created but could not find again, so that a list read again without parents is
// completed, and such a name is not created a second time below the same parent.
class TGroupMemory {
public:
    void Clear();
    // Fills in the parents `list` lacks from what was learnt, then learns those it names.
    void Complete(TGroupList &list);
    // A creation the server accepted, with the id it returned (0 when none).
    void Created(int32_t id, const std::string &name, int32_t parentId);
    // The group created was found in a list read after it.
    void Found(const std::string &name, int32_t parentId);
    bool CreatedButNotFound(const std::string &name, int32_t parentId) const;

private:
    TGroupList known_;
    std::set<std::pair<int32_t, std::string>> created_;
};

} // namespace syncrun
