/*
 * Builds a flat list of user groups from a server reply and answers searches by walking it. The
 * tree exists only through parentId, which Depth follows upwards to rank groups of the same name.
 * FindCompany chains the two name searches: first the parent group, then its child. An id of 0
 * means "not found" throughout, and a reply without usable rows gives an empty list rather than an
 * error.
 */
#include "sync/Groups.h"

#include "Generics/AppError.h"
#include "Generics/StrUtils.h"

namespace syncrun {

TGroupList TGroupList::FromReply(const json::Value &reply) {
    std::vector<TGroup> groups;
    if (!reply.IsObject())
        return TGroupList(std::move(groups));
    for (auto m = reply.MemberBegin(); m != reply.MemberEnd(); ++m) {
        if (std::string_view(m->name.GetString(), m->name.GetStringLength()) != "UserGroupCollection" ||
            !m->value.IsObject())
            continue;
        const json::Value *rows = json::FindFirst(m->value, "rows");
        if (!rows || !rows->IsArray())
            continue;
        for (const auto &row : rows->GetArray()) {
            if (!row.IsObject())
                continue;
            TGroup g;
            const json::Value *id = json::FindFirst(row, "id");
            const json::Value *name = json::FindFirst(row, "name");
            const json::Value *parent = json::FindPath(row, "parent_id.id");
            const std::string idText = id ? json::ValueText(*id) : std::string();
            const auto n = strutil::TryParseInt32(idText);
            if (!n)
                throw AppError("The user group id '" + idText + "' is not an integer");
            g.id = *n;
            g.name = name ? json::ValueText(*name) : std::string();
            // A parent id that is absent or not an integer leaves the group without a parent,
            // whereas a bad id of its own fails the whole reply.
            if (parent)
                g.parentId = strutil::TryParseInt32(json::ValueText(*parent)).value_or(0);
            groups.push_back(std::move(g));
        }
    }
    return TGroupList(std::move(groups));
}

size_t TGroupList::Depth(const TGroup &g) const {
    size_t depth = 0;
    int32_t parent = g.parentId;
    // In a tree of n groups a real depth is at most n - 1. A cycle stops at n + 1, so such a group
    // ranks behind soundly placed ones in FindParent.
    while (parent != 0 && depth <= groups_.size()) {
        const TGroup *up = nullptr;
        for (const auto &c : groups_)
            if (c.id == parent)
                up = &c;
        // A parent that is not in the list ends the climb without counting as a step.
        if (!up)
            break;
        ++depth;
        parent = up->parentId;
    }
    return depth;
}

int32_t TGroupList::FindParent(const std::string &name) const {
    int32_t id = 0;
    size_t best = 0;
    for (const auto &g : groups_) {
        if (g.name != name)
            continue;
        const size_t depth = Depth(g);
        // An id of 0 marks that nothing is held yet, so best is not consulted for the first match.
        // Depths 2, 1, 1 select the third group: 1 beats 2, and <= lets the later equal win.
        if (id == 0 || depth <= best) {
            id = g.id;
            best = depth;
        }
    }
    return id;
}

int32_t TGroupList::FindChild(const std::string &name, int32_t parentId) const {
    int32_t id = 0;
    // The id test keeps a group recorded as its own parent from being returned as its own child.
    for (const auto &g : groups_)
        if (g.parentId == parentId && g.name == name && g.id != parentId)
            id = g.id;
    return id;
}

int32_t TGroupList::FindCompany(const std::string &parent, const std::string &company) const {
    const int32_t parentId = FindParent(parent);
    // Without the test for 0, FindChild would search among the groups that have no parent and
    // could return one of them.
    return parentId == 0 ? 0 : FindChild(company, parentId);
}

bool TGroupList::Has(int32_t id) const {
    for (const auto &g : groups_)
        if (g.id == id)
            return true;
    return false;
}

} // namespace syncrun
