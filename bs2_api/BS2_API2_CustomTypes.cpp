/*
 * Fills id-and-name records, user groups and Wiegand formats from parsed JSON, and turns a group
 * name into its id. TIdName scans members in document order, so a repeated key ends with its last
 * scalar value, while the other two loaders look keys up by name. Those two run inside Guarded,
 * which rethrows a standard exception as an AppError.
 */
#include "bs2_api/BS2_API2_CustomTypes.h"

#include "bs2_api/BS2_API_CustomTypes.h"

#include "Generics/AppError.h"

namespace {

template <typename F> void Guarded(F &&decode) {
    try {
        decode();
    } catch (const std::exception &e) {
        throw AppError(ExceptionMessage(e));
    }
}

// Entries are dereferenced directly, so the list must hold no null pointers.
template <typename List> std::string FindIdByName(const List &groups, const std::string &t_name) {
    for (const auto &g : groups)
        if (g->Name == t_name)
            return g->Id;
    return "";
}

} // namespace

void TIdName::Load(const json::Value &JV) {
    if (!JV.IsObject())
        return;
    for (const auto &m : JV.GetObject()) {
        if (!bs2rec::IsScalar(m.value))
            continue;
        std::string_view key(m.name.GetString(), m.name.GetStringLength());
        if (key == "id")
            Id = json::ValueText(m.value);
        else if (key == "name")
            Name = json::ValueText(m.value);
    }
}

std::string TUserGroups::FindId(const std::string &t_name) const {
    return FindIdByName(userGroup, t_name);
}

void T2UserGroup::Load(const json::Value &JV) {
    Guarded([&] {
        if (const json::Value *v = bs2rec::FindScalar(JV, "id"))
            Id = json::ValueText(*v);
        if (const json::Value *v = bs2rec::FindScalar(JV, "name"))
            Name = json::ValueText(*v);
        const json::Value *depth = bs2rec::FindScalar(JV, "depth");
        // Without a depth the parent is left alone too, and ParentId keeps its earlier value.
        if (!depth)
            return;
        Depth = bs2rec::ToInt(*depth);
        const json::Value *parent = json::FindPath(JV, "parent_id.id");
        // Needs the Id read above: a group without a scalar parent_id.id becomes its own parent,
        // so id "1" with depth 0 and no parent gives ParentId "1".
        ParentId = parent && bs2rec::IsScalar(*parent) ? json::ValueText(*parent) : Id;
    });
}

std::string T2UserGroups::FindId(const std::string &t_name) const {
    return FindIdByName(userGroup, t_name);
}

void TWiegandFormat::Load(const json::Value &JV) {
    Guarded([&] {
        if (const json::Value *v = bs2rec::FindScalar(JV, "id"))
            Id = json::ValueText(*v);
        if (const json::Value *v = bs2rec::FindScalar(JV, "name"))
            Name = json::ValueText(*v);
        if (const json::Value *v = bs2rec::FindScalar(JV, "description"))
            Description = json::ValueText(*v);
        if (const json::Value *v = bs2rec::FindScalar(JV, "length"))
            Length = bs2rec::ToInt(*v);
    });
}
