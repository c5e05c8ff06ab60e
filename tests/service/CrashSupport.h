#pragma once

// What a synchronisation leaves behind, in comparable form: the BioStar 2 state of a simulator
// and the rows of a journal file; and the employee lists of two successive runs that exercise
// creation, rewriting, changed records, new companies, inactive workers and vanished employees.
#include "Generics/Json.h"
#include "tools/bs2-sim/Bs2Sim.h"
#include "tools/vorlan-sim/VorlanSim.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace crashtest {

// Users and groups as the simulator dumps them (sessions and modification counters left out),
// one member per line so that a failed comparison shows a readable difference.
inline std::string Bs2State(const bs2sim::Bs2Sim &sim) {
    auto doc = json::Parse(sim.Dump());
    return doc ? json::ToPrettyText(*doc, 1) : std::string("(no state)");
}

// The same state with every group named by its path from the top group instead of its id: what
// must come out right whatever order the groups were created in.
inline std::string Bs2StateByGroupName(const bs2sim::Bs2Sim &sim) {
    const auto groups = sim.Groups();
    auto path = [&](int id) {
        std::string p;
        for (int guard = 0; guard < 64 && id != 0; ++guard) {
            auto g = std::find_if(groups.begin(), groups.end(),
                                  [&](const bs2sim::SimGroup &x) { return x.id == id; });
            if (g == groups.end())
                return "?" + p;
            p = "/" + g->name + p;
            id = g->parentId;
        }
        return p;
    };
    std::vector<std::string> lines;
    for (const auto &g : groups)
        lines.push_back("group " + path(g.id));
    std::sort(lines.begin(), lines.end());
    auto users = sim.Users();
    std::sort(users.begin(), users.end(), [](const auto &a, const auto &b) { return a.userId < b.userId; });
    for (const auto &u : users) {
        std::string cards;
        for (const auto &c : u.cards)
            cards += c + ",";
        lines.push_back("user " + u.userId + " | " + u.name + " | " + path(u.groupId) + " | " +
                        dt::FormatIsoUtc(u.start) + " | " + dt::FormatIsoUtc(u.expiry) + " | " +
                        (u.disabled ? "disabled" : "enabled") + " | " + u.email + " | " + u.phone + " | " +
                        cards);
    }
    std::string text;
    for (const auto &l : lines)
        text += l + "\n";
    return text;
}

// The lines that differ between two texts (a longest-common-subsequence diff), "-" for `a` and
// "+" for `b`; empty when they are equal.
inline std::string LineDiff(const std::string &a, const std::string &b) {
    auto split = [](const std::string &t) {
        std::vector<std::string> out;
        size_t from = 0;
        for (size_t nl = t.find('\n'); nl != std::string::npos; nl = t.find('\n', from)) {
            out.push_back(t.substr(from, nl - from));
            from = nl + 1;
        }
        out.push_back(t.substr(from));
        return out;
    };
    const auto x = split(a), y = split(b);
    std::vector<std::vector<int>> lcs(x.size() + 1, std::vector<int>(y.size() + 1, 0));
    for (size_t i = x.size(); i-- > 0;)
        for (size_t j = y.size(); j-- > 0;)
            lcs[i][j] = x[i] == y[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    std::string out;
    size_t i = 0, j = 0;
    while (i < x.size() || j < y.size()) {
        if (i < x.size() && j < y.size() && x[i] == y[j]) {
            ++i;
            ++j;
        } else if (j < y.size() && (i == x.size() || lcs[i][j + 1] >= lcs[i + 1][j])) {
            out += "+" + y[j++] + "\n";
        } else {
            out += "-" + x[i++] + "\n";
        }
    }
    return out;
}

using JournalRows = std::vector<std::pair<std::string, int>>;

// Every row of last_query, sorted. The file is opened read-only, so a check never repairs it.
inline JournalRows ReadJournal(const std::filesystem::path &file) {
    SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT dades, llegit FROM last_query ORDER BY dades, llegit");
    JournalRows rows;
    while (q.executeStep())
        rows.emplace_back(q.getColumn(0).getString(), q.getColumn(1).getInt());
    return rows;
}

// SQLite's own verdict on the file ("ok" when sound). Opening read-write lets SQLite roll back a
// transaction that a killed writer left in its hot journal, as the next connection would.
inline std::string JournalIntegrity(const std::filesystem::path &file) {
    SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
    return db.execAndGet("PRAGMA integrity_check").getString();
}

// The first run's list: several companies, about one in eight workers inactive.
inline std::vector<vorlansim::Employee> FirstList(int count = 36, int companies = 4) {
    return vorlansim::GenerateEmployees(count, companies, 11);
}

// The second run's list: one cut date moved, one worker turned inactive, one employee gone, one
// moved to a new company, and new employees in another new company; the rest unchanged.
inline std::vector<vorlansim::Employee> SecondList(int count = 36, int companies = 4) {
    auto list = FirstList(count, companies);
    list[0].datesCortsCenters.push_back({"30/06/2029", "Fin de obra"});
    list[1].datesCortsCenters.push_back({"15/01/2029", vorlansim::kInactiveReason});
    list[3].nameCompany = "Nova Empresa SL";
    list.erase(list.begin() + 2);
    std::set<std::string> nifs;
    for (const auto &e : list)
        nifs.insert(e.nif);
    for (auto e : vorlansim::GenerateEmployees(4, 1, 99)) {
        if (!nifs.insert(e.nif).second)
            continue;
        e.nameCompany = "Segona Empresa SA";
        list.push_back(std::move(e));
    }
    return list;
}

} // namespace crashtest
