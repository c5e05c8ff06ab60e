#pragma once

// The BioStar 2 user-group tree as a run sees it: read once, searched many times. A company group
// is only ever looked for among the children of the parent group, so that a company named like any
// other group of the tree ("All Users", a group of another branch) never lands in that group and
// its access rights.
#include "Generics/Json.h"

#include <cstdint>
#include <string>
#include <vector>

namespace syncrun {

// BioStar 2's top group, parent of every other.
inline constexpr int32_t kTopGroupId = 1;

struct TGroup {
    int32_t id = 0;
    std::string name;
    int32_t parentId = 0; // 0 for the top group, or when the server gave none
};

class TGroupList {
public:
    TGroupList() = default;
    explicit TGroupList(std::vector<TGroup> groups) : groups_(std::move(groups)) {}

    // The rows of a user-group reply (UserGroupCollection.rows: id, name, parent_id.id), in order.
    // Fails with an AppError when a row's id is not an integer.
    static TGroupList FromReply(const json::Value &reply);

    // The parent group: the group of that name nearest the top group (the last one listed among
    // equally near ones), so that a company group named like its parent is never taken for it.
    // 0 when none has the name.
    int32_t FindParent(const std::string &name) const;
    // The last child of `parentId` named exactly `name`; 0 when none.
    int32_t FindChild(const std::string &name, int32_t parentId) const;
    // The company group of an employee: the child named `company` of the parent group named
    // `parent`; 0 when either does not exist yet.
    int32_t FindCompany(const std::string &parent, const std::string &company) const;
    bool Has(int32_t id) const;

    const std::vector<TGroup> &Groups() const { return groups_; }

private:
    // Steps from the group to the top; bounded, so a damaged tree cannot loop.
    size_t Depth(const TGroup &g) const;

    std::vector<TGroup> groups_;
};

} // namespace syncrun
