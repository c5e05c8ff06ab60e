#pragma once

// The employee list of one run as a whole, before any employee is decided: refused when it is too
// large or mostly unusable (a hostile or broken reply must not write a line per element), and
// each nif taken from one element only.
#include "Generics/Json.h"
#include "sync/EmployeeRecord.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace syncrun {

// More elements than any centre has: the reply is refused whole.
inline constexpr size_t kMaxListElements = 200000;
// A list is refused as mostly unusable only when more than half of its elements, and more than
// this many, cannot be handled: a short list with a few bad records keeps its good employees.
inline constexpr size_t kMaxUnusableElements = 1000;

// One element of the list as read. The record itself is not kept: a list of 50,000 employees
// would hold them all at once; ReadAgain gives it when it is needed.
struct TListEntry {
    bool readable = false;  // the element gives a record; when not, `problem` says why
    dt::TDateTime latest{}; // the record's latest cut date, when readable
    std::string problem;
    // For a readable element: how many elements of the list carry its nif, and whether another
    // of them is the one handled (the latest cut date wins; of equal dates, the later element).
    int32_t listed = 1;
    bool superseded = false;
    // An inactive worker whose element cannot be read in full (`problem` says why): the leaver
    // action applies all the same.
    bool incomplete = false;
};

// The record of a readable entry, read again from its element (`index` in the list, for the
// error; `incomplete` as the entry says). Fails with an AppError when the element no longer
// reads as it did.
emp::TEmployeeRecord ReadAgain(const json::Value &element, bool incomplete, size_t index);

// Reads every element of `list`. Fails with an AppError of one line when the list is not an
// array, holds more than kMaxListElements elements, or more than half of its elements, and more
// than kMaxUnusableElements, cannot be handled.
std::vector<TListEntry> ReadEmployeeList(const json::Value &list);

// The rule for people: "Employee list: a run fails as mostly unusable only when more than half of
// its elements, and more than 1000, cannot be handled; below that each bad record is skipped with
// its line".
std::string ListRuleText();

// "DUPLICATE: nif <nif>": the line of a nif listed more than once.
std::string DuplicateLine(const std::string &nif);

} // namespace syncrun
