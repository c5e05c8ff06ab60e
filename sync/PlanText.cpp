#include "sync/PlanText.h"

namespace syncrun {

std::string ShortTime(dt::TDateTime t) {
    const std::string iso = dt::FormatIsoUtc(t);
    return iso.substr(0, 10) + " " + iso.substr(11, 5);
}

std::string ChangesText(const TDecision &d) {
    if (!d.after)
        return d.reason;
    if (d.NoChange())
        return "no change";
    const TUserFields none{"-", "-", dt::Unset()};
    const TUserFields &b = d.before ? *d.before : none;
    const TUserFields &a = *d.after;
    std::string out;
    auto add = [&](const char *what, const std::string &from, const std::string &to) {
        if (from == to)
            return;
        out += (out.empty() ? "" : "; ") + std::string(what) + ": " + from + " -> " + to;
    };
    add("name", b.name, a.name);
    add("group", b.group, a.group);
    add("expiry", d.before ? ShortTime(b.expiry) : "-", ShortTime(a.expiry));
    return out;
}

std::string TotalsText(const TActionCounts &counts) {
    std::string out;
    for (TAction a : kActions)
        out += (out.empty() ? "" : ", ") + std::string(ActionName(a)) + " " + std::to_string(counts[a]);
    return out;
}

std::string GroupsToCreateText(const TPlan &plan) {
    std::string out;
    for (const auto &g : plan.groupsToCreate)
        out += (out.empty() ? "" : ", ") + g;
    return out.empty() ? "none" : out;
}

} // namespace syncrun
