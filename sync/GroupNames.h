#pragma once

// Company names that BioStar 2 would cut to one group name: the server keeps 48 characters of a
// group's name, so two companies that differ only after them would share one group and its
// access rights. The first company to take a cut name keeps it; every other gets a name of its
// own within the 48 characters. What was given is stored in the data folder, so that a company
// keeps its group from run to run whatever the order or the contents of the list.
#include <map>
#include <string>
#include <vector>

namespace syncrun {

inline constexpr const char *kGroupNamesFileName = "group-names.json";

// Company name -> the group name it was given, for companies whose name is longer than a group
// name can be.
using TGroupNames = std::map<std::string, std::string>;

// A name for `company` within the 48 characters, apart from its cut name and the same every time:
// its first characters, " ~" and six hexadecimal digits of its whole name.
std::string DistinctGroupName(const std::string &company);

struct TGroupNaming {
    TGroupNames names; // the stored names, with those given now
    // The companies of the list whose group is not their cut name -> that group.
    std::map<std::string, std::string> distinct;
    std::vector<std::string> lines; // one per company of `distinct`, for the log
};

// The group names of the companies of a list (each once, in list order), given the names stored:
// a name that fits is its own, and no longer name takes it; a stored name stands unless such a
// name took it; the first longer name to meet a cut name takes it; any other gets
// DistinctGroupName.
TGroupNaming NameGroups(const std::vector<std::string> &companies, const TGroupNames &stored);

// The names stored in `folder` (ending in a separator); none when there is no file. AppError
// naming the file when it cannot be read.
TGroupNames ReadGroupNames(const std::string &folder);
// Stores them atomically. AppError naming the file on failure.
void StoreGroupNames(const std::string &folder, const TGroupNames &names);

} // namespace syncrun
