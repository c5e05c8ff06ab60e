/*
 * Reads user-group replies into a flat list and answers questions about the tree from the parent
 * ids in it. FromReply builds the list, and the Find methods search it by name and parent, with 0
 * for "not found". A parentId of 0 means top group or unknown parent. TGroupMemory carries parents
 * from one list to the next: Complete should run on a newly read list before it is searched by
 * parent.
 */
#include "sync/Groups.h"

#include "Generics/AppError.h"
#include "Generics/StrUtils.h"

namespace syncrun {

namespace {

bool IsScalar(const json::Value &v) {
    return v.IsString() || v.IsNumber();
}

std::optional<int32_t> IdOf(const json::Value *v) {
    if (!v || !IsScalar(*v))
        return std::nullopt;
    // Going through the text lets 12 and "12" give the same id.
    return strutil::TryParseInt32(json::ValueText(*v));
}

// The id a "parent_id" member names: {"id":...} or the id itself.
int32_t ParentIdOf(const json::Value *v) {
    if (!v)
        return 0;
    return IdOf(v->IsObject() ? json::FindFirst(*v, "id") : v).value_or(0);
}

template <class F> void ForEachCollectionRow(const json::Value &reply, F &&visit) {
    if (!reply.IsObject())
        return;
    // Walks the members by hand instead of using FindFirst, so a reply that repeats
    // "UserGroupCollection" has the rows of each one visited.
    for (auto m = reply.MemberBegin(); m != reply.MemberEnd(); ++m) {
        if (std::string_view(m->name.GetString(), m->name.GetStringLength()) != "UserGroupCollection" ||
            !m->value.IsObject())
            continue;
        const json::Value *rows = json::FindFirst(m->value, "rows");
        if (!rows || !rows->IsArray())
            continue;
        for (const auto &row : rows->GetArray())
            if (row.IsObject())
                visit(row);
    }
}

} // namespace

TGroupList TGroupList::FromReply(const json::Value &reply) {
    std::vector<TGroup> groups;
    // Collected and applied after the last row, since a child may be listed before or after its
    // parent.
    std::vector<std::pair<int32_t, int32_t>> children; // child, parent
    ForEachCollectionRow(reply, [&](const json::Value &row) {
        TGroup g;
        const json::Value *id = json::FindFirst(row, "id");
        const std::string idText = id && IsScalar(*id) ? json::ValueText(*id) : std::string();
        const auto n = strutil::TryParseInt32(idText);
        if (!n)
            throw AppError("The user group id '" + idText + "' is not an integer");
        g.id = *n;
        const json::Value *name = json::FindFirst(row, "name");
        g.name = name && IsScalar(*name) ? json::ValueText(*name) : std::string();
        g.parentId = ParentIdOf(json::FindFirst(row, "parent_id"));
        // A top group may name itself as its parent.
        if (g.parentId == g.id)
            g.parentId = 0;
        g.depth = IdOf(json::FindFirst(row, "depth")).value_or(-1);
        if (const json::Value *kids = json::FindFirst(row, "user_groups"); kids && kids->IsArray())
            for (const auto &kid : kids->GetArray())
                if (auto k = kid.IsObject() ? IdOf(json::FindFirst(kid, "id")) : std::nullopt;
                    k && *k != g.id)
                    children.emplace_back(*k, g.id);
        groups.push_back(std::move(g));
    });
    // Fills gaps only: a row's own parent_id wins, and otherwise the first row to list the child.
    // If row 5 lists child 9 and row 9 names no parent, 9 ends up below 5.
    for (const auto &[child, parent] : children)
        for (auto &g : groups)
            if (g.id == child && g.parentId == 0)
                g.parentId = parent;
    return TGroupList(std::move(groups));
}

bool TGroupList::KnowsEveryParent() const {
    // A depth of 0 also marks a top group, whatever its id; the -1 of a missing depth does not.
    for (const auto &g : groups_)
        if (g.parentId == 0 && g.id != kTopGroupId && g.depth != 0)
            return false;
    return true;
}

void TGroupList::AdoptParents(const TGroupList &other) {
    for (auto &g : groups_) {
        if (g.parentId != 0)
            continue;
        if (const TGroup *o = other.Find(g.id); o && o->parentId != 0)
            g.parentId = o->parentId;
    }
}

const TGroup *TGroupList::Find(int32_t id) const {
    for (const auto &g : groups_)
        if (g.id == id)
            return &g;
    return nullptr;
}

size_t TGroupList::Depth(const TGroup &g) const {
    size_t depth = 0;
    const TGroup *at = &g;
    // The bound ends a cycle such as 2 below 3 and 3 below 2, which would never reach a parent of
    // 0.
    while (at->parentId != 0 && depth <= groups_.size()) {
        const TGroup *up = Find(at->parentId);
        // The parent is named but not listed, so only the steps walked so far count.
        if (!up)
            return depth;
        ++depth;
        at = up;
    }
    // The walk stopped below the top where no reply named the parent: the reply's depth counts.
    return depth + (at->parentId == 0 && at->depth > 0 ? static_cast<size_t>(at->depth) : 0);
}

int32_t TGroupList::FindParent(const std::string &name) const {
    int32_t id = 0;
    size_t best = 0;
    for (const auto &g : groups_) {
        if (g.name != name)
            continue;
        const size_t depth = Depth(g);
        // With "<=" a later group at equal depth replaces the earlier one; the id test lets the
        // first match in whatever its depth.
        if (id == 0 || depth <= best) {
            id = g.id;
            best = depth;
        }
    }
    return id;
}

int32_t TGroupList::FindChild(const std::string &name, int32_t parentId) const {
    int32_t id = 0;
    for (const auto &g : groups_)
        if (g.parentId == parentId && g.name == name && g.id != parentId)
            id = g.id;
    return id;
}

int32_t TGroupList::FindCompany(const std::string &parent, const std::string &company) const {
    const int32_t parentId = FindParent(parent);
    // Stops at 0 because FindChild would take it for a parent id and match groups whose parent is
    // merely unknown.
    return parentId == 0 ? 0 : FindChild(company, parentId);
}

int32_t TGroupList::FindCreated(int32_t id, const std::string &name, int32_t parentId) const {
    const TGroup *g = Find(id);
    // An unknown parent is accepted here, unlike in FindChild, because the id already singles the
    // group out.
    if (!g || g->name != name || (g->parentId != 0 && g->parentId != parentId) || id == parentId)
        return 0;
    return id;
}

bool TGroupList::Has(int32_t id) const {
    return Find(id) != nullptr;
}

std::optional<int32_t> CreatedGroupId(const json::Value &reply) {
    std::optional<int32_t> id;
    ForEachCollectionRow(reply, [&](const json::Value &row) {
        if (!id)
            id = IdOf(json::FindFirst(row, "id"));
    });
    // The single object is consulted only when no row gave a readable id.
    if (!id && reply.IsObject())
        if (const json::Value *g = json::FindFirst(reply, "UserGroup"); g && g->IsObject())
            id = IdOf(json::FindFirst(*g, "id"));
    return id && *id > 0 ? id : std::nullopt;
}

void TGroupMemory::Clear() {
    known_ = TGroupList();
    created_.clear();
}

void TGroupMemory::Complete(TGroupList &list) {
    // Must come before the copy below. A group listed without a parent would otherwise hide the
    // known entry of the same id, then be erased, and its parent would be forgotten.
    list.AdoptParents(known_);
    // What the list names now is the latest word; the rest is kept.
    std::vector<TGroup> known = list.Groups();
    for (const auto &g : known_.Groups())
        if (!list.Has(g.id))
            known.push_back(g);
    // Entries without a parent have nothing to teach a later list.
    std::erase_if(known, [](const TGroup &g) { return g.parentId == 0; });
    known_ = TGroupList(std::move(known));
}

void TGroupMemory::Created(int32_t id, const std::string &name, int32_t parentId) {
    // Noted even when the server returned no id, since the name and parent are enough for
    // CreatedButNotFound.
    created_.emplace(parentId, name);
    // A group already known keeps its entry; a new one gets depth -1, as no reply gave it.
    if (id > 0 && !known_.Has(id)) {
        std::vector<TGroup> known = known_.Groups();
        known.push_back(TGroup{id, name, parentId, -1});
        known_ = TGroupList(std::move(known));
    }
}

void TGroupMemory::Found(const std::string &name, int32_t parentId) {
    // Does nothing when the pair was never noted, so it may be called for any group found.
    created_.erase({parentId, name});
}

bool TGroupMemory::CreatedButNotFound(const std::string &name, int32_t parentId) const {
    return created_.contains({parentId, name});
}

} // namespace syncrun
