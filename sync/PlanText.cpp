#include "sync/PlanText.h"

#include "sync/Brake.h"

namespace syncrun {

std::string ShortTime(dt::TDateTime t) {
    // The character at index 10, between date and time, is replaced by a space; seconds are cut.
    const std::string iso = dt::FormatIsoUtc(t);
    return iso.substr(0, 10) + " " + iso.substr(11, 5);
}

namespace {

// What a write changes, or the decision's reason when it writes nothing.
std::string WriteChanges(const TDecision &d) {
    const std::optional<TUserFields> after = d.After();
    if (!after)
        return d.Reason();
    if (d.NoChange())
        return "no change";
    const std::optional<TUserFields> before = d.Before();
    const TUserFields none{"-", "-", dt::Unset()};
    const TUserFields &b = before ? *before : none;
    const TUserFields &a = *after;
    std::string out;
    auto add = [&](const char *what, const std::string &from, const std::string &to) {
        if (from == to)
            return;
        out += (out.empty() ? "" : "; ") + std::string(what) + ": " + from + " -> " + to;
    };
    // A leaver's user keeps its name and group: only its expiry is written.
    if (d.action != TAction::Expire) {
        add("name", b.name, a.name);
        add("group", b.group, a.group);
    }
    // The same name below another parent is another group.
    if (d.WritesUser() && before && b.group == a.group && d.user.groupId != d.groupId)
        add("group", a.group + " (id " + std::to_string(d.user.groupId) + ")",
            a.group + (d.groupId == 0 ? " (new, below the parent group)"
                                      : " (id " + std::to_string(d.groupId) + ")"));
    add("expiry", before ? ShortTime(b.expiry) : "-", ShortTime(a.expiry));
    add("disabled", b.disabled ? "yes" : "no", a.disabled ? "yes" : "no");
    return out;
}

} // namespace

std::string ChangesText(const TDecision &d) {
    std::string text = WriteChanges(d);
    if (d.listed > 1 && d.After())
        text += " (listed " + std::to_string(d.listed) + " times: the latest entry)";
    return text;
}

std::string TotalsText(const TActionCounts &counts) {
    std::string out;
    for (TAction a : kActions) {
        // Disablings and orphans are named only when there are some: the line stays as it was
        // for a site that uses neither.
        if ((a == TAction::Disable || a == TAction::Orphan) && counts[a] == 0)
            continue;
        out += (out.empty() ? "" : ", ") + std::string(ActionName(a)) + " " + std::to_string(counts[a]);
    }
    return out;
}

std::string GroupsToCreateText(const TPlan &plan) {
    std::string out;
    for (const auto &g : plan.groupsToCreate)
        out += (out.empty() ? "" : ", ") + g;
    return out.empty() ? "none" : out;
}

std::string PlanBrakeText(const TPlan &plan) {
    if (!plan.brake.exceeded)
        return {};
    return BrakeLine(plan.brake) +
           (plan.brake.held ? "; BS2_VORLAN brake release lets the next cycle make them" : "");
}

} // namespace syncrun
