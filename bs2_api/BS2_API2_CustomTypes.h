#pragma once

// Records of the BioStar 2 data model: identifiers with names, user groups and Wiegand formats.
#include "Generics/Json.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// An identifier with a name: groups, devices, doors, users inside events, custom fields.
class TIdName {
public:
    std::string Id; // kept as text even when the server sends a number
    std::string Name;
    int32_t ParentId = 0;   // never filled by Load
    std::string ParentName; // never filled by Load

    TIdName() = default;
    TIdName(const TIdName &) = delete;
    TIdName &operator=(const TIdName &) = delete;

    // Pair scan of "id" and "name".
    void Load(const json::Value &JV);
};

class TUserGroups {
public:
    std::vector<std::unique_ptr<TIdName>> userGroup;
    std::string message;
    std::string status_code;

    TUserGroups() = default;
    TUserGroups(const TUserGroups &) = delete;
    TUserGroups &operator=(const TUserGroups &) = delete;

    // Id of the first group named exactly t_name; empty when there is none.
    std::string FindId(const std::string &t_name) const;
};

// A user group with its place in the group tree.
class T2UserGroup {
public:
    std::string Id;
    std::string Name;
    std::string ParentId;
    std::string ParentName; // never filled by Load
    int32_t Depth = 0;

    T2UserGroup() = default;
    T2UserGroup(const T2UserGroup &) = delete;
    T2UserGroup &operator=(const T2UserGroup &) = delete;

    // Key lookup of "id", "name", "depth" and "parent_id.id".
    void Load(const json::Value &JV);
};

class T2UserGroups {
public:
    std::vector<std::unique_ptr<T2UserGroup>> userGroup;
    std::string message;
    std::string status_code;

    T2UserGroups() = default;
    T2UserGroups(const T2UserGroups &) = delete;
    T2UserGroups &operator=(const T2UserGroups &) = delete;

    // Id of the first group named exactly t_name; empty when there is none.
    std::string FindId(const std::string &t_name) const;
};

class TWiegandFormat {
public:
    std::string Id;
    std::string Name;
    std::string Description;
    int32_t Length = 0;

    TWiegandFormat() = default;
    TWiegandFormat(const TWiegandFormat &) = delete;
    TWiegandFormat &operator=(const TWiegandFormat &) = delete;

    // Key lookup of "id", "name", "description" and "length".
    void Load(const json::Value &JV);
};

class TWiegandFormats {
public:
    std::vector<std::unique_ptr<TWiegandFormat>> wiegandFormat;
    std::string message;
    std::string status_code;

    TWiegandFormats() = default;
    TWiegandFormats(const TWiegandFormats &) = delete;
    TWiegandFormats &operator=(const TWiegandFormats &) = delete;
};
