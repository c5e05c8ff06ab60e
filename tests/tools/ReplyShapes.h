#pragma once

// Sets a reply beside an example reply of a real server (the fixtures beside the API notes),
// member by member.
#include "Generics/Json.h"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace shapes {

// A reply of the simulator as the tests read it.
struct HttpReply {
    long status = 0;
    std::string body;
    json::DocumentPtr doc;
    std::string session; // the bs-session-id header
    // "Response"."code", or "<none>".
    std::string Code() const;
    // The value at a dotted path, or a null value.
    const json::Value &At(const char *path) const;
};

std::filesystem::path FixtureDir();
// The example reply in file `name` of FixtureDir(), parsed; null (and a test failure) when it
// cannot be read.
json::DocumentPtr Fixture(const std::string &name);

// Where `actual` has another shape than `expected`: a member of `expected` missing, a value of
// another kind (string, number, boolean, object, array, null), a date-time in another form, the
// top-level members in another order, a "Response" with other members, an array empty where the
// example has elements (elements compare in pairs). Members `actual` has besides are allowed,
// unless `exact`. Paths in `ignored` ("UserCollection.rows[].access_groups") are members left out
// of the comparison.
std::vector<std::string> ShapeProblems(const json::Value &expected, const json::Value &actual,
                                       const std::set<std::string> &ignored = {}, bool exact = false);

} // namespace shapes
