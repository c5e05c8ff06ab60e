#include "sync/EmployeeList.h"

#include "Generics/AppError.h"
#include "sync/Decision.h"

#include <unordered_map>

namespace syncrun {

std::vector<TListEntry> ReadEmployeeList(const json::Value &list) {
    if (!list.IsArray())
        throw AppError("The employee list is not an array");
    const auto &elements = list.GetArray();
    if (elements.Size() > kMaxListElements)
        throw AppError("The employee list has " + std::to_string(elements.Size()) +
                       " elements, more than the " + std::to_string(kMaxListElements) + " a run accepts");

    std::vector<TListEntry> entries(elements.Size());
    size_t unusable = 0;
    size_t firstUnusable = 0;
    // The element handled for each nif so far.
    std::unordered_map<std::string, size_t> chosen;
    for (rapidjson::SizeType i = 0; i < elements.Size(); ++i) {
        TListEntry &entry = entries[i];
        auto read = emp::ReadEmployee(elements[i], entry.problem);
        if (!read && (read = emp::ReadLeaver(elements[i])))
            entry.incomplete = true;
        if (!read) {
            if (unusable++ == 0)
                firstUnusable = i;
            continue;
        }
        entry.readable = true;
        entry.latest = read->latest;
        auto [at, first] = chosen.try_emplace(std::move(read->nif), i);
        if (first)
            continue;
        TListEntry &held = entries[at->second];
        const int32_t listed = held.listed + 1;
        if (entry.latest >= held.latest) {
            held.superseded = true;
            at->second = i;
        } else {
            entry.superseded = true;
        }
        entries[at->second].listed = listed;
    }
    if (unusable * 2 > elements.Size() && unusable > kMaxUnusableElements)
        throw AppError("The employee list is mostly unusable: " + std::to_string(unusable) + " of " +
                       std::to_string(elements.Size()) + " elements cannot be handled (employee " +
                       std::to_string(firstUnusable + 1) + " (" + DescribeElement(elements[firstUnusable]) +
                       "): " + emp::LogText(entries[firstUnusable].problem) + ")");
    return entries;
}

emp::TEmployeeRecord ReadAgain(const json::Value &element, bool incomplete, size_t index) {
    std::string problem;
    std::optional<emp::TEmployeeRecord> read =
        incomplete ? emp::ReadLeaver(element) : emp::ReadEmployee(element, problem);
    if (!read) // the list is the one read before
        throw AppError("Employee " + std::to_string(index + 1) + " no longer reads as it did");
    return std::move(*read);
}

std::string ListRuleText() {
    return "Employee list: a run fails as mostly unusable only when more than half of its elements, and more "
           "than " +
           std::to_string(kMaxUnusableElements) +
           ", cannot be handled; below that each bad record is skipped with its line";
}

std::string DuplicateLine(const std::string &nif) {
    return "DUPLICATE: nif " + emp::LogText(nif);
}

} // namespace syncrun
