/*
 * Finds user group names for companies whose own name is too long to be one, and keeps the choices
 * in a JSON file. NameGroups does no input or output: it takes a map such as ReadGroupNames
 * returns and gives back an extended one that StoreGroupNames can write. Inside it, a map from
 * group name to company decides who holds a name, and the order of its passes sets who comes
 * first.
 */
#include "sync/GroupNames.h"

#include "Generics/AppError.h"
#include "Generics/Json.h"
#include "Generics/PrivateFile.h"
#include "Generics/StrUtils.h"
#include "sync/Decision.h"
#include "sync/EmployeeRecord.h"

#include <cstdint>
#include <cstdio>

namespace syncrun {

namespace {

// Must match the form DistinctGroupName builds: 48 - 8 leaves 40 characters for the prefix.
constexpr size_t kSuffixLength = 8; // " ~" and six digits

std::string Cut(const std::string &name) {
    return strutil::Utf8Left(name, kMaxGroupNameLength);
}

bool Fits(const std::string &name) {
    return strutil::Utf8Length(name) <= kMaxGroupNameLength;
}

std::string LineFor(const std::string &company, const std::string &owner, const std::string &group) {
    return "GROUP: \"" + emp::LogText(company) + "\" shares its first " +
           std::to_string(kMaxGroupNameLength) + " characters with another company" +
           (owner.empty() ? "" : " (\"" + emp::LogText(owner) + "\")") + ": its user group is \"" +
           emp::LogText(group) + "\"";
}

} // namespace

std::string DistinctGroupName(const std::string &company) {
    // FNV-1a: the same digits on every machine and in every run.
    uint32_t h = 2166136261u;
    // The unsigned arithmetic wraps modulo 2^32, as the hash needs. The whole name goes in, so the
    // characters lost by cutting still affect the digits.
    for (unsigned char c : company) {
        h ^= c;
        h *= 16777619u;
    }
    std::string prefix = strutil::Utf8Left(company, kMaxGroupNameLength - kSuffixLength);
    // Removes blanks left at the cut, so that only the one of " ~" stands before the digits.
    while (!prefix.empty() && prefix.back() == ' ')
        prefix.pop_back();
    char digits[8];
    // The mask keeps 24 bits, which are at most six hexadecimal digits; with the terminator they
    // take seven of the eight bytes.
    std::snprintf(digits, sizeof digits, "%06x", static_cast<unsigned>(h & 0xFFFFFFu));
    return prefix + " ~" + digits;
}

TGroupNaming NameGroups(const std::vector<std::string> &companies, const TGroupNames &stored) {
    TGroupNaming out;
    out.names = stored;
    std::map<std::string, std::string> owner; // group name -> the company that has it
    // Names that fit are entered first, so a longer name finds them taken wherever it stands in
    // the list.
    for (const auto &c : companies)
        if (Fits(c))
            owner.emplace(c, c);
    std::vector<const std::string *> open;
    for (const auto &c : companies) {
        if (Fits(c))
            continue;
        auto at = stored.find(c);
        // The emplace both tests and claims the stored name; it fails when another company already
        // holds it, and this one is then named anew.
        if (at != stored.end() && owner.emplace(at->second, c).second)
            continue;
        open.push_back(&c);
    }
    // Runs only after all stored names are claimed. If A and B share a cut name and B has it
    // stored, the list A, B still leaves it to B, and A gets a distinct name.
    for (const std::string *c : open) {
        const std::string cut = Cut(*c);
        std::string group = cut;
        if (!owner.emplace(cut, *c).second) {
            group = DistinctGroupName(*c);
            owner.emplace(group, *c);
        }
        out.names[*c] = group;
    }
    for (const auto &c : companies) {
        if (Fits(c))
            continue;
        const std::string &group = out.names[c];
        if (group == Cut(c))
            continue;
        out.distinct[c] = group;
        std::string other;
        if (auto at = owner.find(Cut(c)); at != owner.end())
            other = at->second;
        // Reached with `other` empty when no company of this list holds the cut name; the holder
        // may still be known from an earlier list.
        for (const auto &[name, given] : out.names)
            if (other.empty() && given == Cut(c))
                other = name;
        out.lines.push_back(LineFor(c, other, group));
    }
    return out;
}

TGroupNames ReadGroupNames(const std::string &folder) {
    const std::string file = folder + kGroupNamesFileName;
    bool found = false;
    const std::string text = privatefile::ReadAll(file, found);
    TGroupNames names;
    if (!found)
        return names;
    auto doc = json::Parse(text);
    // Content that cannot be used stops here instead of passing for an empty map, which would
    // forget the names already given.
    if (!doc || !doc->IsObject())
        throw AppError(file + ": not a JSON object of company and group names");
    for (auto m = doc->MemberBegin(); m != doc->MemberEnd(); ++m)
        if (m->value.IsString())
            names[std::string(m->name.GetString(), m->name.GetStringLength())] =
                std::string(m->value.GetString(), m->value.GetStringLength());
    return names;
}

void StoreGroupNames(const std::string &folder, const TGroupNames &names) {
    rapidjson::StringBuffer sb;
    json::Writer w(sb);
    w.StartObject();
    for (const auto &[company, group] : names) {
        json::WriteKey(w, company);
        json::WriteString(w, group);
    }
    w.EndObject();
    privatefile::WriteAtomically(folder + kGroupNamesFileName,
                                 std::string(sb.GetString(), sb.GetSize()) + "\n");
}

} // namespace syncrun
