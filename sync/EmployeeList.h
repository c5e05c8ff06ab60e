#pragma once

// The employee list of one run as a whole, before any employee is decided: refused when it is too
// large or mostly unusable (a hostile or broken reply must not write a line per element), and
// each nif taken from one element only.
#include "Generics/Json.h"
#include "sync/EmployeeRecord.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace syncrun {

// More elements than any centre has: the reply is refused whole.
inline constexpr size_t kMaxListElements = 200000;

// One element of the list as read.
struct TListEntry {
    // Absent when the element cannot be handled. Apart from the list's entries, whose array a
    // large list makes long.
    std::unique_ptr<emp::TEmployeeRecord> employee;
    std::string problem; // why, when absent
    // For a readable element: how many elements of the list carry its nif, and whether another
    // of them is the one handled (the latest cut date wins; of equal dates, the later element).
    int32_t listed = 1;
    bool superseded = false;
    // An inactive worker whose element cannot be read in full (`problem` says why): the leaver
    // action applies all the same.
    bool incomplete = false;
};

// Reads every element of `list`. Fails with an AppError of one line when the list is not an
// array, holds more than kMaxListElements elements, or more than half of its elements cannot be
// handled.
std::vector<TListEntry> ReadEmployeeList(const json::Value &list);

// "DUPLICATE: nif <nif>": the line of a nif listed more than once.
std::string DuplicateLine(const std::string &nif);

} // namespace syncrun
