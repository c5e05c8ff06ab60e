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
